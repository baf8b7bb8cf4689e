/*
 * Declares a decoder that picks its conversion function once, from the law.
 */
#pragma once

#include "tavrix/codecs/i_decoder.h"

// G.711 at 8000 Hz mono, one code byte per sample. law 0 u-law, 1 A-law.
class G711Decoder : public IDecoder {
public:
    explicit G711Decoder(int32_t law);
    ~G711Decoder() override;

    bool start() override;
    void stop() override;
    int32_t decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) override;
    int32_t getCodecSamplingRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }
    int32_t law() const { return law_; }

protected:
    const char *tag() const override { return tag_; }

private:
    // Must stay declared before decodeBlock_, whose initializer reads it.
    int32_t law_;
    void (*decodeBlock_)(int64_t, const uint8_t *, int16_t *);
    // Exactly fits "G711alawDecoder", 15 characters plus the terminator; a longer name would be
    // cut.
    char tag_[16];
};
