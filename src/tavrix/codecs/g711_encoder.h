/*
 * Declares an encoder that picks its conversion function once, from the law.
 */
#pragma once

#include "tavrix/codecs/i_encoder.h"

// G.711 at 8000 Hz mono, one code byte per sample. law 0 u-law, 1 A-law.
class G711Encoder : public IEncoder {
public:
    explicit G711Encoder(int32_t law);
    ~G711Encoder() override;

    bool start() override;
    void stop() override;
    int64_t encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) override;
    int32_t getCodecSamplingRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }
    int32_t law() const { return law_; }

protected:
    const char *tag() const override { return tag_; }
    // Lets the base class cap the framing by packet size: 20 ms gives 2 * 80 = 160 bytes.
    size_t packetBytesForFraming(uint16_t ms) override { return static_cast<size_t>(ms / 10) * 80; }

private:
    // Must stay declared before encodeBlock_, whose initializer reads it.
    int32_t law_;
    void (*encodeBlock_)(int64_t, const int16_t *, uint8_t *);
    // Exactly fits "G711alawEncoder", 15 characters plus the terminator.
    char tag_[16];
};
