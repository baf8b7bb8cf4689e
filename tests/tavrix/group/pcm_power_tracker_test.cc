/*
 * Feeds blocks of 16-bit samples to a PcmPowerTracker and compares average() with a mean square
 * worked out by hand. The expected values fit a window of the newest 500 samples: 500 samples of
 * 1000 followed by 250 zeros leave 250 of each, a mean of 500000. The second test turns the
 * tracker on and off between blocks to show when the window is kept and when it is emptied.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavrix/group/pcm_power_tracker.h"

namespace {

std::vector<int16_t> constant(int16_t value, size_t count) { return std::vector<int16_t>(count, value); }

// A 1 kHz tone at 8000 Hz.
std::vector<int16_t> sine(double amplitude, size_t count) {
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
        // With amplitude 1000 the rounded samples run 0, 707, 1000, 707 in each half period. Their
        // mean square is 499924.5, not the ideal 500000, so the sine case needs a tolerance.
        samples[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * 1000.0 * i / 8000.0)));
    }
    return samples;
}

} // namespace

TEST(PcmPowerTrackerTest, AverageIsTheMeanSquareOfTheNewestWindow) {
    struct Case {
        const char *name;
        std::vector<std::vector<int16_t>> blocks;
        double expected;
        double tolerance;
    };
    const std::vector<Case> cases = {
        {"nothing added", {}, 0.0, 0.0},
        {"partial window", {constant(3, 100)}, 9.0, 0.0},
        {"signed samples square", {constant(-3, 100)}, 9.0, 0.0},
        {"half of the window left", {constant(1000, 500), constant(0, 250)}, 500000.0, 0.0},
        {"old samples leave entirely", {constant(30000, 500), constant(-2, 250), constant(-2, 250)}, 4.0, 0.0},
        {"one block longer than the window", {constant(7, 300), constant(5, 1200)}, 25.0, 0.0},
        {"full scale does not overflow", {constant(-32768, 1000)}, 1073741824.0, 0.0},
        {"sine of amplitude 1000", {sine(1000.0, 2000)}, 500000.0, 5000.0},
    };
    for (const Case &c : cases) {
        // Each case gets a new tracker, turned on before the first block because samples added
        // while it is off are dropped.
        PcmPowerTracker tracker;
        tracker.setOn(true);
        for (const std::vector<int16_t> &block : c.blocks) tracker.add(block.data(), block.size());
        EXPECT_NEAR(tracker.average(), c.expected, c.tolerance) << c.name;
    }
}

TEST(PcmPowerTrackerTest, OffIgnoresSamplesAndSwitchingStartsOver) {
    PcmPowerTracker tracker;
    EXPECT_FALSE(tracker.isOn());
    const std::vector<int16_t> loud = constant(100, 50);
    tracker.add(loud.data(), loud.size());
    EXPECT_EQ(tracker.average(), 0.0);

    tracker.setOn(true);
    tracker.add(loud.data(), loud.size());
    tracker.setOn(true);  // already on: the window stays
    EXPECT_EQ(tracker.average(), 10000.0);

    tracker.setOn(false);
    EXPECT_EQ(tracker.average(), 0.0);
    tracker.setOn(true);
    EXPECT_EQ(tracker.average(), 0.0);
    const std::vector<int16_t> quiet = constant(2, 10);
    tracker.add(quiet.data(), quiet.size());
    EXPECT_EQ(tracker.average(), 4.0);
    // A null block must add nothing: ten zeros in its place would pull the average from 4 down to
    // 2.
    tracker.add(nullptr, 10);
    EXPECT_EQ(tracker.average(), 4.0);
}
