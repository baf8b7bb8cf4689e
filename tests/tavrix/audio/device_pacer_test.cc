#include "tavrix/audio/device_pacer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Clock = DevicePacer::Clock;
using std::chrono::milliseconds;

// 8000 frames/s, blocks of 400 frames (50 ms), a ring of 1200 frames plus the
// block in hand: 1600 frames of slack.
class DevicePacerTest : public ::testing::Test {
protected:
    void SetUp() override { pacer.reset(8000, 1600, start); }

    // A transfer that did not wait for the device.
    void instant(int blocks, Clock::time_point at) {
        for (int i = 0; i < blocks; ++i) pacer.transferred(400, Clock::duration::zero(), at);
    }

    const Clock::time_point start = Clock::now();
    DevicePacer pacer;
};

TEST_F(DevicePacerTest, ANeverBlockingDeviceIsHeldOnceItRunsPastItsSlack) {
    instant(4, start);
    EXPECT_EQ(pacer.earliestNextTransfer(), start) << "within the slack: not held";
    instant(1, start);
    EXPECT_EQ(pacer.earliestNextTransfer(), start + milliseconds(50));
    instant(20, start);
    EXPECT_EQ(pacer.earliestNextTransfer(), start + milliseconds(21 * 50));
}

TEST_F(DevicePacerTest, AWaitForTheDeviceReanchorsSoARealDeviceIsNeverHeld) {
    // A real device makes the worker wait for every period; even running
    // faster than our clock it is never held back.
    Clock::time_point now = start;
    for (int i = 0; i < 1000; ++i) {
        now += milliseconds(49);
        pacer.transferred(400, milliseconds(45), now);
        EXPECT_LE(pacer.earliestNextTransfer(), now);
    }
    // A burst after a stall, as long as it stays within the slack.
    instant(3, now);
    EXPECT_LE(pacer.earliestNextTransfer(), now);
}

TEST_F(DevicePacerTest, AWaitShorterThanTheThresholdIsNoWait) {
    for (int i = 0; i < 6; ++i) pacer.transferred(400, DevicePacer::kBlockedThreshold / 2, start);
    EXPECT_EQ(pacer.earliestNextTransfer(), start + milliseconds(100));
}

} // namespace
