#pragma once

#include <memory>

#include "tavrix/codecs/i_encoder.h"

struct SpeexBits;

// Speex narrowband over libspeex: 8000 Hz mono, framingMs / 20 frames of
// 160 samples in one bit stream of at most 512 bytes. The library picks the
// coding mode for the requested bit rate.
class SpeexNbEncoder : public IEncoder {
public:
    static constexpr size_t kMaxSpeexPacketBytes = 512;

    SpeexNbEncoder(bool dtx, bool vbr, int32_t bitRate);
    ~SpeexNbEncoder() override;

    bool start() override;
    void stop() override;
    int64_t encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) override;
    // A multiple of 20, else 20.
    void setFramingMs(uint16_t ms) override;
    int32_t getCodecSamplingRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }
    int32_t bitRate() const { return bitRate_; }

protected:
    const char *tag() const override { return "SpeexNbEncoder"; }
    // Estimated from the requested bit rate (the highest mode when unknown).
    size_t packetBytesForFraming(uint16_t ms) override;
    size_t maxPacketBytes() override { return kMaxSpeexPacketBytes; }

private:
    void release();

    void *state_ = nullptr;
    std::unique_ptr<SpeexBits> bits_;
    int32_t bitRate_;
    bool vbr_;
    bool dtx_;
};
