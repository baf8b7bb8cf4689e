#pragma once

#include "tavrix/codecs/i_decoder.h"

// Raw 16-bit little-endian PCM in the engine format; an odd last byte is
// ignored.
class PcmDecoder : public IDecoder {
public:
    PcmDecoder();
    ~PcmDecoder() override;

    void stop() override;
    int32_t decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) override;
    int32_t getCodecSamplingRate() override { return engineRate_; }
    int32_t getCodecChannels() override { return engineChannels_; }

protected:
    const char *tag() const override { return "PcmDecoder"; }
};
