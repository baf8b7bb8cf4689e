// Real-clock checks of the timer manager. Times are read with the clock the
// manager itself uses (Utils::steadyNowMs), so that its millisecond rounding
// does not count against it.
#include "foundation/timer_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/utils_time.h"
#include "support/wait_until.h"

namespace {

// Shared between the test and the timer callback. The mutex guards startsMs, and count() and
// copy() take it so that a test never reads the vector while a callback appends to it.
struct CallTimes {
    std::mutex mutex;
    std::vector<int64_t> startsMs;
    // Read by the callback without the lock, so a test must set it before handing the struct to
    // setTimer.
    int64_t busyMs = 0;

    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return startsMs.size();
    }
    std::vector<int64_t> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return startsMs;
    }
};

// Notes the time before sleeping, so startsMs holds the beginnings of calls. The lock is released
// before the sleep, which lets count() answer while a callback is still busy.
void recordAndBusy(uint64_t, void *context) {
    auto *times = static_cast<CallTimes *>(context);
    {
        std::lock_guard<std::mutex> lock(times->mutex);
        times->startsMs.push_back(Utils::steadyNowMs());
    }
    if (times->busyMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(times->busyMs));
    }
}

void setFlag(uint64_t, void *context) { static_cast<std::atomic<bool> *>(context)->store(true); }

TEST(TimerManagerTiming, OneShotOf100msFiresOnceWithin100To150ms) {
    TimerManager manager;
    manager.start(ThreadClass::normal);
    CallTimes times;
    // Read before setTimer, so the time spent in that call counts towards the delay and cannot
    // make the timer look early.
    const int64_t setAtMs = Utils::steadyNowMs();
    manager.setTimer(recordAndBusy, &times, 100, false);
    ASSERT_TRUE(waitUntil([&] { return times.count() == 1; }));
    const int64_t delayMs = times.copy()[0] - setAtMs;
    EXPECT_GE(delayMs, 100);
    EXPECT_LE(delayMs, 150);

    // The probe is set after the first call was seen and takes another 100 ms. Had the one-shot
    // been re-armed, its second call would be due before the probe, and the count would no longer
    // be 1.
    std::atomic<bool> probe{false};
    manager.setTimer(setFlag, &probe, 100, false);
    ASSERT_TRUE(waitUntil([&] { return probe.load(); }));
    EXPECT_EQ(times.count(), 1u);
}

TEST(TimerManagerTiming, RepeatingTimerOf100msWith50msCallbackFiresEvery150ms) {
    TimerManager manager;
    manager.start(ThreadClass::normal);
    CallTimes times;
    times.busyMs = 50;
    const uint64_t id = manager.setTimer(recordAndBusy, &times, 100, true);
    ASSERT_TRUE(waitUntil([&] { return times.count() >= 6; }));
    manager.cancelTimer(id);
    const std::vector<int64_t> starts = times.copy();
    // The period runs from the end of one callback to the start of the next: 50 ms busy plus 100
    // ms wait gives 150 ms between starts. Counting from start to start would give 100 ms and fail
    // the lower bound of 120.
    for (size_t i = 1; i < starts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(starts[i] - starts[i - 1], 150 - 30);
        EXPECT_LE(starts[i] - starts[i - 1], 150 + 30);
    }
}

// The sleep is computed before due repeating timers are re-armed; a far-off
// timer must not make the thread sleep past the re-armed one.
TEST(TimerManagerTiming, RepeatingTimerKeepsItsPeriodBesideAFarOffTimer) {
    TimerManager manager;
    manager.start(ThreadClass::normal);
    CallTimes far;
    manager.setTimer(recordAndBusy, &far, 5000, false);
    CallTimes times;
    const uint64_t id = manager.setTimer(recordAndBusy, &times, 100, true);
    ASSERT_TRUE(waitUntil([&] { return times.count() >= 4; }));
    manager.cancelTimer(id);
    const std::vector<int64_t> starts = times.copy();
    for (size_t i = 1; i < starts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(starts[i] - starts[i - 1], 100);
        EXPECT_LE(starts[i] - starts[i - 1], 150);
    }
    // Four calls at 100 ms take about 400 ms, well short of the 5000 ms this timer needs.
    EXPECT_EQ(far.count(), 0u);
}

struct SelfCancel {
    TimerManager *manager;
    CallTimes *times;
    size_t cancelAt;
};

void cancelSelfAtCall(uint64_t id, void *context) {
    auto *self = static_cast<SelfCancel *>(context);
    // Recording comes first, so the count compared below includes the present call: with cancelAt
    // 3 the third call cancels the timer.
    recordAndBusy(id, self->times);
    if (self->times->count() == self->cancelAt) {
        self->manager->cancelTimer(id);
    }
}

TEST(TimerManagerTiming, RepeatingTimerCancelledInItsCallbackIsNotCalledAgain) {
    TimerManager manager;
    manager.start(ThreadClass::normal);
    CallTimes times;
    SelfCancel self{&manager, &times, 3};
    manager.setTimer(cancelSelfAtCall, &self, 20, true);
    ASSERT_TRUE(waitUntil([&] { return times.count() == 3; }));
    // Five more periods: a probe timer set now fires after all of them.
    std::atomic<bool> probe{false};
    manager.setTimer(setFlag, &probe, 100, false);
    ASSERT_TRUE(waitUntil([&] { return probe.load(); }));
    EXPECT_EQ(times.count(), 3u);
}

TEST(TimerManagerTiming, IdleThreadSleepsTenMinutesUntilATimerIsSet) {
    TimerManager manager;
    manager.start(ThreadClass::normal);
    // With no timer set the wait is 10 * 60 * 1000 ms.
    EXPECT_EQ(manager.nextWaitMs(), 600000u);
    // Give the thread time to enter its long sleep; the timer must cut it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CallTimes times;
    const int64_t setAtMs = Utils::steadyNowMs();
    manager.setTimer(recordAndBusy, &times, 100, false);
    ASSERT_TRUE(waitUntil([&] { return times.count() == 1; }));
    EXPECT_LE(times.copy()[0] - setAtMs, 150);
}

}  // namespace
