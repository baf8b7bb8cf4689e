#pragma once

#include "tavrix/codecs/i_decoder.h"

struct gsm_state;

// GSM 06.10 full rate over libgsm; bytes after the last whole 33-byte frame
// are ignored.
class GsmDecoder : public IDecoder {
public:
    GsmDecoder();
    ~GsmDecoder() override;

    bool start() override;
    void stop() override;
    int32_t decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) override;
    int32_t getCodecSamplingRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }

protected:
    const char *tag() const override { return "GsmDecoder"; }

private:
    void release();

    gsm_state *state_ = nullptr;
};
