#pragma once

#include "tavrix/codecs/i_decoder.h"

// AMR narrowband over opencore-amr: one frame per payload, with or without
// the leading 0xF0 mode-request byte; the frame's type gives its length, and
// a payload shorter than that decodes nothing (decodeStatus 1).
class AmrNbDecoder : public IDecoder {
public:
    AmrNbDecoder();
    ~AmrNbDecoder() override;

    bool start() override;
    void stop() override;
    int32_t decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) override;
    int32_t getCodecSamplingRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }

    // Speech bytes after the table-of-contents byte for a frame type; -1
    // for types this decoder does not take.
    static int32_t frameBytesForType(int32_t type);

protected:
    const char *tag() const override { return "AmrNbDecoder"; }

private:
    void release();

    void *state_ = nullptr;
};
