#pragma once

#include "tavrix/codecs/cvsd_state.h"
#include "tavrix/codecs/i_encoder.h"

// Continuously variable slope delta modulation at 8000 Hz mono: one bit per
// sample, most significant bit first. The state runs on from packet to packet.
class CVSDEncoder : public IEncoder {
public:
    CVSDEncoder();
    ~CVSDEncoder() override;

    bool start() override;
    void stop() override;
    int64_t encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) override;
    int32_t getCodecSamplingRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }

protected:
    const char *tag() const override { return "CVSDEncoder"; }
    size_t packetBytesForFraming(uint16_t ms) override { return static_cast<size_t>(ms / 10) * 10; }

private:
    CvsdState state_;
    float previousInput_ = 0.0f;
};
