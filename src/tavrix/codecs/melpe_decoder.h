#pragma once

#include <cstddef>
#include <memory>

#include "tavrix/codecs/i_decoder.h"

// MELPe at 2400, 1200 or 600 bit/s: a payload is whole rate-frames back to
// back; bytes after the last whole one are ignored, and rate-frames whose
// audio would not fit outCapacity are dropped (debug line).
class MelpeDecoder : public IDecoder {
public:
    explicit MelpeDecoder(int32_t rate);
    ~MelpeDecoder() override;

    // False ("failed to create decoder") for a rate without frame sizes.
    bool start() override;
    void stop() override;
    int32_t decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) override;
    int32_t getCodecSamplingRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }

    int32_t rate() const { return rate_; }

protected:
    const char *tag() const override { return "MelpeDecoder"; }

private:
    void release();

    int32_t rate_;
    std::unique_ptr<std::max_align_t[]> state_;
};
