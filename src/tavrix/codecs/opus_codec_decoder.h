#pragma once

#include "tavrix/codecs/i_decoder.h"

struct OpusDecoder;

// Opus at the engine rate, mono; conceals a lost packet with a frame as long
// as the last real one.
class OpusCodecDecoder : public IDecoder {
public:
    OpusCodecDecoder();
    ~OpusCodecDecoder() override;

    bool start() override;
    void stop() override;
    int32_t decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) override;
    bool supportsPlc() override { return true; }
    int32_t concealLoss(int16_t *out, size_t outCapacity) override;
    int32_t getCodecSamplingRate() override { return engineRate_; }
    int32_t getCodecChannels() override { return 1; }
    int32_t lastFrameSamples() const { return lastFrameSamples_; }

protected:
    const char *tag() const override { return "OpusCodecDecoder"; }

private:
    void release();

    OpusDecoder *decoder_ = nullptr;
    int32_t lastFrameSamples_ = 0;
};
