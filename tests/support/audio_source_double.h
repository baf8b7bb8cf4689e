#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "tavrix/audio/i_audio_source.h"
#include "tavrix/codecs/audio_samples.h"

// A mixable source that delivers up to `deliver` samples of one constant
// value per poll, reports the levels it was given, and counts its polls. Once
// marked removed, any further poll is counted as a call after removal.
class AudioSourceDouble : public IAudioSource {
public:
    AudioSourceDouble(int16_t value, unsigned deliver) : value_(value), deliver_(deliver) {}

    void setLevels(bool mute, int left, int right, int boost) {
        reportsLevels_ = true;
        mute_ = mute;
        left_ = left;
        right_ = right;
        boost_ = boost;
    }
    void getMixParameters(bool *mute, int *leftPercent, int *rightPercent, int *boostPercent) override {
        if (!reportsLevels_) return;
        *mute = mute_;
        *leftPercent = left_;
        *rightPercent = right_;
        *boostPercent = boost_;
    }
    unsigned pollSourceAudio(int16_t *dst, unsigned maxSamples, bool mixInto) override {
        if (removed.load()) callsAfterRemoval.fetch_add(1);
        polls.fetch_add(1);
        const unsigned k = std::min(maxSamples, deliver_);
        lastAsked.store(maxSamples);
        for (unsigned i = 0; i < k; ++i) dst[i] = mixInto ? saturateToInt16(dst[i] + value_) : value_;
        return k;
    }

    std::atomic<bool> removed{false};
    std::atomic<int> polls{0};
    std::atomic<int> callsAfterRemoval{0};
    std::atomic<unsigned> lastAsked{0};

private:
    int16_t value_;
    unsigned deliver_;
    bool reportsLevels_ = false;
    bool mute_ = false;
    int left_ = 100;
    int right_ = 100;
    int boost_ = 0;
};
