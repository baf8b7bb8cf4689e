#pragma once

#include "tavrix/codecs/i_encoder.h"

struct gsm_state;

// GSM 06.10 full rate over libgsm: 8000 Hz mono, 20 ms frames of 33 bytes,
// framingMs / 20 frames back to back.
class GsmEncoder : public IEncoder {
public:
    GsmEncoder();
    ~GsmEncoder() override;

    bool start() override;
    void stop() override;
    int64_t encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) override;
    // A multiple of 20, else 20.
    void setFramingMs(uint16_t ms) override;
    int32_t getCodecSamplingRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }

protected:
    const char *tag() const override { return "GsmEncoder"; }
    size_t packetBytesForFraming(uint16_t ms) override { return static_cast<size_t>(ms / 20) * 33; }

private:
    void release();

    gsm_state *state_ = nullptr;
};
