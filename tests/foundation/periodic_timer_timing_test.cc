/*
 * Measures the timer's schedule on the steady clock: the delay of the first call, the spacing of
 * calls, and how stop behaves during a sleep and during a callback. recordAndBusy stores the start
 * of each call in a CallTimes and may then sleep to play a slow callback, while the test reads the
 * times through locked copies.
 */
#include "foundation/periodic_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/utils_time.h"
#include "support/wait_until.h"

namespace {

struct CallTimes {
    std::mutex mutex;
    std::vector<int64_t> startsNs;
    int64_t busyMs = 0;

    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return startsNs.size();
    }
    std::vector<int64_t> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return startsNs;
    }
};

bool recordAndBusy(void *context) {
    auto *times = static_cast<CallTimes *>(context);
    {
        // The lock is released before the sleep below, so the test can see that a callback has
        // begun while it is still running.
        std::lock_guard<std::mutex> lock(times->mutex);
        times->startsNs.push_back(Utils::steadyNowNs());
    }
    if (times->busyMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(times->busyMs));
    }
    return true;
}

double msBetween(int64_t fromNs, int64_t toNs) { return static_cast<double>(toNs - fromNs) / 1e6; }

TEST(PeriodicTimerTiming, FirstCallAfterOneSecondAndStopCutsTheSleep) {
    PeriodicTimer timer;
    CallTimes times;
    const int64_t startNs = Utils::steadyNowNs();
    timer.start("mainTimer", recordAndBusy, &times, 1000);
    ASSERT_TRUE(waitUntil([&] { return times.count() == 1; }));
    const double firstMs = msBetween(startNs, times.copy()[0]);
    // The timer waits one interval before its first call, so a call right after start would fail
    // here.
    EXPECT_GE(firstMs, 1000.0 - 50.0);
    EXPECT_LE(firstMs, 1000.0 + 50.0);

    // The thread is now in its second one-second sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t stopNs = Utils::steadyNowNs();
    timer.stop();
    // About 900 ms of the second sleep are left at this point, so a quick return shows that stop
    // wakes the thread.
    EXPECT_LT(msBetween(stopNs, Utils::steadyNowNs()), 100.0);
    EXPECT_EQ(times.count(), 1u);
    EXPECT_FALSE(timer.isRunning());
}

TEST(PeriodicTimerTiming, CallsAreSpacedByIntervalPlusCallbackDuration) {
    PeriodicTimer timer;
    CallTimes times;
    times.busyMs = 50;
    timer.start("spacing", recordAndBusy, &times, 100);
    ASSERT_TRUE(waitUntil([&] { return times.count() >= 5; }));
    timer.stop();
    const std::vector<int64_t> starts = times.copy();
    std::vector<double> spacings;
    for (size_t i = 1; i < starts.size(); ++i) {
        SCOPED_TRACE(i);
        spacings.push_back(msBetween(starts[i - 1], starts[i]));
        // The 100 ms wait begins after the 50 ms callback ends, which makes 150 ms from start to
        // start. A fixed-rate schedule would give 100.
        EXPECT_GE(spacings.back(), 150.0 - 1.0);
    }
    // A loaded machine can hold up any one wake-up; a wrong schedule moves
    // them all, so the typical spacing is what must stay close.
    std::sort(spacings.begin(), spacings.end());
    EXPECT_LE(spacings[spacings.size() / 2], 150.0 + 30.0);
}

TEST(PeriodicTimerTiming, StopDuringACallbackReturnsWhenItEndsWithNoFurtherCall) {
    PeriodicTimer timer;
    CallTimes times;
    times.busyMs = 200;
    timer.start("busy", recordAndBusy, &times, 1);
    ASSERT_TRUE(waitUntil([&] { return times.count() == 1; }));
    timer.stop();
    // Counted from the start of the callback, stop must not return before its 200 ms are over.
    EXPECT_GE(msBetween(times.copy()[0], Utils::steadyNowNs()), 200.0 - 1.0);
    EXPECT_EQ(times.count(), 1u);
}

}  // namespace
