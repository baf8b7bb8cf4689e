/*
 * Declares an encoder that passes engine samples through uncompressed, so its rate and channels
 * are the engine's own and its packet size follows from them and the framing time.
 */
#pragma once

#include "tavrix/codecs/i_encoder.h"

// Raw 16-bit PCM in the engine format, little-endian, interleaved.
class PcmEncoder : public IEncoder {
public:
    PcmEncoder();
    ~PcmEncoder() override;

    void stop() override;
    int64_t encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) override;
    int32_t getCodecSamplingRate() override { return engineRate_; }
    int32_t getCodecChannels() override { return engineChannels_; }

protected:
    const char *tag() const override { return "PcmEncoder"; }
    size_t packetBytesForFraming(uint16_t ms) override;
};
