#pragma once

#include "tavrix/codecs/i_encoder.h"

struct bcg729EncoderChannelContextStruct_struct;

// G.729 Annex A over bcg729, voice activity detection off: 8000 Hz mono,
// 10 ms frames of 10 bytes, framingMs / 10 frames back to back.
class G729Encoder : public IEncoder {
public:
    G729Encoder();
    ~G729Encoder() override;

    bool start() override;
    void stop() override;
    int64_t encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) override;
    // A multiple of 20, else 20 with a warning.
    void setFramingMs(uint16_t ms) override;
    int32_t getCodecSamplingRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }

protected:
    const char *tag() const override { return "G729Encoder"; }
    size_t packetBytesForFraming(uint16_t ms) override { return static_cast<size_t>(ms / 10) * 10; }

private:
    void release();

    bcg729EncoderChannelContextStruct_struct *channel_ = nullptr;
};
