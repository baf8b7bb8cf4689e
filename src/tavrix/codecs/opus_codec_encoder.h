#pragma once

#include "tavrix/codecs/i_encoder.h"

struct OpusEncoder;

// Opus at the engine rate, mono, one packet of at most 2048 bytes per
// framingMs (20, 40, 60, 80, 100 or 120 ms). Timestamps run at 48 units per
// ms.
class OpusCodecEncoder : public IEncoder {
public:
    static constexpr size_t kMaxOpusPacketBytes = 2048;

    explicit OpusCodecEncoder(int32_t bitRate);
    ~OpusCodecEncoder() override;

    bool start() override;
    void stop() override;
    int64_t encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) override;
    // Other values warn and select 60 ms.
    void setFramingMs(uint16_t ms) override;
    int32_t getCodecSamplingRate() override { return engineRate_; }
    int32_t getCodecChannels() override { return 1; }
    int32_t bitRate() const { return bitRate_; }
    int32_t frameDurationCode() const { return frameDurationCode_; }

protected:
    const char *tag() const override { return "OpusCodecEncoder"; }

private:
    void release();

    OpusEncoder *encoder_ = nullptr;
    int32_t bitRate_;
    int32_t frameDurationCode_;
};
