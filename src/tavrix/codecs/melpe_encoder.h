#pragma once

#include <cstddef>
#include <memory>

#include "tavrix/codecs/i_encoder.h"

// MELPe at 2400, 1200 or 600 bit/s over the project's own speech coder:
// 8000 Hz mono, blockCount rate-frames (180, 540 or 720 samples, 7, 11 or 7
// bytes each) back to back per packet. The packet duration follows from
// blockCount: start() replaces any framing the owner asked for with
// blockCount x the rate-frame duration in whole ms (22, 45, 67, 90, 135, ...).
//
// Audio in another engine format is converted through the encoders'
// codec-format queue; samplesOut is the 8 kHz samples a packet codes, as the
// other narrowband codecs report it.
class MelpeEncoder : public IEncoder {
public:
    explicit MelpeEncoder(int32_t rate);
    ~MelpeEncoder() override;

    // False ("failed to create encoder") for a rate without frame sizes.
    bool start() override;
    void stop() override;
    // A rate without frame sizes keeps nothing: the capture chain feeds an
    // encoder whether or not it started.
    void addPcm(const int16_t *samples, size_t count, int32_t voice) override;
    int64_t encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) override;
    // Stored as given: MELPe framings are not whole 10 ms steps.
    void setFramingMs(uint16_t ms) override;
    int32_t getCodecSamplingRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }
    // blockCount x the rate-frame duration, exactly (22.5 for one 2400 bit/s
    // rate-frame).
    double getSmoothingTxMs() override;

    size_t packetEngineSamples() override;
    size_t packetCodecSamples() override;

    int32_t rate() const { return rate_; }
    // Rate-frames a packet may hold within kMaxPacketBytes (0 for a rate
    // without frame sizes).
    static uint16_t maxBlockCount(int32_t rate);

protected:
    const char *tag() const override { return "MelpeEncoder"; }

private:
    void release();

    int32_t rate_;
    std::unique_ptr<std::max_align_t[]> state_;
    // One rate-frame: the coder's noise pre-processor works on it in place.
    std::unique_ptr<int16_t[]> frame_;
};
