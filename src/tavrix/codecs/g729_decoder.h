#pragma once

#include "tavrix/codecs/i_decoder.h"

struct bcg729DecoderChannelContextStruct_struct;

// G.729 Annex A over bcg729: 10-byte frames of 80 samples; bytes after the
// last whole frame are ignored.
class G729Decoder : public IDecoder {
public:
    G729Decoder();
    ~G729Decoder() override;

    bool start() override;
    void stop() override;
    int32_t decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) override;
    int32_t getCodecSamplingRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }

protected:
    const char *tag() const override { return "G729Decoder"; }

private:
    void release();

    bcg729DecoderChannelContextStruct_struct *channel_ = nullptr;
};
