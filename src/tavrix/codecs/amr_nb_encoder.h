#pragma once

#include "tavrix/codecs/i_encoder.h"

// AMR narrowband over opencore-amr: 8000 Hz mono, one 20 ms frame per
// packet in the octet-aligned layout: 0xF0 (no mode request), then the frame
// as the library writes it (table-of-contents byte, speech bits). Modes 0..7
// are 4.75 to 12.2 kbit/s.
class AmrNbEncoder : public IEncoder {
public:
    AmrNbEncoder(bool dtx, int32_t mode);
    ~AmrNbEncoder() override;

    bool start() override;
    void stop() override;
    int64_t encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) override;
    // Always 20 ms.
    void setFramingMs(uint16_t ms) override;
    int32_t getCodecSamplingRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }
    int32_t mode() const { return mode_; }
    bool dtx() const { return dtx_ != 0; }

protected:
    const char *tag() const override { return "AmrNbEncoder"; }

private:
    void release();

    void *state_ = nullptr;
    int32_t mode_;
    int32_t dtx_;
};
