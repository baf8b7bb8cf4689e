#pragma once

#include "tavrix/codecs/cvsd_state.h"
#include "tavrix/codecs/i_decoder.h"

// CVSD at 8000 Hz mono: every payload bit, most significant first, is one
// sample. The state runs on from packet to packet.
class CVSDDecoder : public IDecoder {
public:
    CVSDDecoder();
    ~CVSDDecoder() override;

    bool start() override;
    void stop() override;
    int32_t decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) override;
    int32_t getCodecSamplingRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }

protected:
    const char *tag() const override { return "CVSDDecoder"; }

private:
    CvsdState state_;
};
