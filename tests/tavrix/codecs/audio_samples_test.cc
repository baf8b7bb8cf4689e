/*
 * Pins the arithmetic of the sample helpers: time to sample count and back, boost, volume and
 * mixing. Counts of values include all channels, while boost and volume take frames and channels
 * separately and change the buffer in place.
 */
#include "tavrix/codecs/audio_samples.h"

#include <gtest/gtest.h>

#include <vector>

TEST(AudioSamples, DurationAndCountConversions) {
    EXPECT_EQ(samplesToMs(8000, 1, 160), 20u);
    EXPECT_EQ(samplesToMs(16000, 2, 1920), 60u);
    EXPECT_EQ(samplesToMs(0, 1, 160), 0u);
    EXPECT_EQ(msToSamples(8000, 1, 20), 160u);
    EXPECT_EQ(msToSamples(16000, 2, 60), 1920u);
    // 22.05 samples per ms, not 22.
    EXPECT_EQ(msToSamples(22050, 1, 100), 2205u);
    // A negative duration must give zero rather than wrap to a huge unsigned count.
    EXPECT_EQ(msToSamples(8000, 1, -5), 0u);
}

TEST(AudioSamples, BoostDoublesAndSaturates) {
    std::vector<int16_t> s = {100, -100, 20000, -20000};
    // A boost of 100 percent doubles each value, so 20000 would reach 40000 and is held at 32767.
    applyBoost(s.data(), 2, 2, 100);
    EXPECT_EQ(s, (std::vector<int16_t>{200, -200, 32767, -32768}));
    std::vector<int16_t> same = {5, 6};
    applyBoost(same.data(), 2, 1, 0);
    EXPECT_EQ(same, (std::vector<int16_t>{5, 6}));
}

TEST(AudioSamples, VolumeLevels) {
    std::vector<int16_t> stereo = {1000, 1000};
    applyVolumeLevels(stereo.data(), 1, 2, 50, 100);
    EXPECT_EQ(stereo, (std::vector<int16_t>{500, 1000}));

    std::vector<int16_t> mono = {1000, -400};
    // One channel cannot carry two levels, so mono uses their mean: 50 and 100 give 75 percent,
    // turning 1000 into 750.
    applyVolumeLevels(mono.data(), 2, 1, 50, 100);
    EXPECT_EQ(mono, (std::vector<int16_t>{750, -300}));

    std::vector<int16_t> muted = {1000, -400};
    applyVolumeLevels(muted.data(), 1, 2, 0, 0);
    EXPECT_EQ(muted, (std::vector<int16_t>{0, 0}));

    applyVolumeLevels(nullptr, 1, 2, 10, 10);
}

TEST(AudioSamples, MixSaturatesBothWays) {
    std::vector<int16_t> src = {30000, -30000, 5};
    std::vector<int16_t> dst = {30000, -30000, 7};
    mixSamplesClipped(src.data(), dst.data(), 3);
    EXPECT_EQ(dst, (std::vector<int16_t>{32767, -32768, 12}));
    std::vector<int16_t> again = {1, 2, 3};
    mixSamples(src.data(), again.data(), 3);
    EXPECT_EQ(again, (std::vector<int16_t>{30001, -29998, 8}));
}
