#pragma once

#include <memory>

#include "tavrix/codecs/i_decoder.h"

struct SpeexBits;

// Speex narrowband over libspeex: decodes 160-sample frames from the bit
// stream until its bits run out (perceptual enhancement on).
class SpeexNbDecoder : public IDecoder {
public:
    SpeexNbDecoder();
    ~SpeexNbDecoder() override;

    bool start() override;
    void stop() override;
    int32_t decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) override;
    int32_t getCodecSamplingRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }

protected:
    const char *tag() const override { return "SpeexNbDecoder"; }

private:
    void release();

    void *state_ = nullptr;
    std::unique_ptr<SpeexBits> bits_;
};
