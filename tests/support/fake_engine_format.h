#pragma once

#include "tavrix/codecs/i_engine_audio_format.h"

// The engine format a payload manager hands to its codecs, set by the test.
class FakeEngineFormat : public IEngineAudioFormat {
public:
    FakeEngineFormat(int32_t rate, int32_t channels) : rate_(rate), channels_(channels) {}
    int32_t engineRate() override { return rate_; }
    int32_t engineChannels() override { return channels_; }

private:
    int32_t rate_;
    int32_t channels_;
};
