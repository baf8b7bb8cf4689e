#include "foundation/timer_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/manual_clock.h"
#include "support/wait_until.h"

namespace {

// Records every call: which timer, and the manual clock's time when it began.
struct CallLog {
    std::mutex mutex;
    std::vector<uint64_t> ids;
    std::vector<int64_t> timesMs;
    ManualClock *clock = nullptr;

    void add(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        ids.push_back(id);
        timesMs.push_back(clock != nullptr ? clock->nowMs() : 0);
    }
    std::vector<uint64_t> idsCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        return ids;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return ids.size();
    }
};

void recordCall(uint64_t id, void *context) { static_cast<CallLog *>(context)->add(id); }

void setFlag(uint64_t, void *context) { static_cast<std::atomic<bool> *>(context)->store(true); }

class TimerManagerTest : public ::testing::Test {
protected:
    void SetUp() override { log.clock = &clock; }

    // Every timer due at the clock's present time has been called once a timer
    // set now has fired: the thread calls due timers in id order in one pass.
    void drainDueTimers() {
        std::atomic<bool> fired{false};
        manager.setTimer(setFlag, &fired, 0, false);
        ASSERT_TRUE(waitUntil([&] { return fired.load(); }));
    }

    ManualClock clock;
    TimerManager manager{&clock};
    CallLog log;
};

TEST(TimerManager, IdsCountFromOneAndContinueAcrossRestarts) {
    TimerManager manager;  // the system clock
    CallLog log;
    manager.start(ThreadClass::normal);
    EXPECT_EQ(manager.setTimer(recordCall, &log, 1000, false), 1u);
    EXPECT_EQ(manager.setTimer(recordCall, &log, 1000, true), 2u);
    EXPECT_EQ(manager.setTimer(nullptr, &log, 1000, true), 0u);
    manager.stop();
    manager.stop();
    EXPECT_FALSE(manager.isRunning());
    manager.start(ThreadClass::normal);
    EXPECT_EQ(manager.setTimer(recordCall, &log, 1000, false), 3u);
}

TEST_F(TimerManagerTest, TimersSetBeforeStartAreDiscarded) {
    manager.setTimer(recordCall, &log, 0, false);
    manager.setTimer(recordCall, &log, 0, true);
    manager.start(ThreadClass::normal);
    clock.advanceMs(10);
    drainDueTimers();
    EXPECT_EQ(log.count(), 0u);
}

TEST_F(TimerManagerTest, OneShotFiresOnceWhenDueAndLateCancelIsIgnored) {
    manager.start(ThreadClass::normal);
    const int64_t setAtMs = clock.nowMs();
    const uint64_t id = manager.setTimer(recordCall, &log, 100, false);
    clock.advanceMs(99);
    drainDueTimers();
    EXPECT_EQ(log.count(), 0u);

    clock.advanceMs(1);
    ASSERT_TRUE(waitUntil([&] { return log.count() == 1; }));
    EXPECT_EQ(log.timesMs[0] - setAtMs, 100);

    manager.cancelTimer(id);
    clock.advanceMs(1000);
    drainDueTimers();
    EXPECT_EQ(log.count(), 1u);
}

TEST_F(TimerManagerTest, CancelBeforeDueMeansNoCall) {
    manager.start(ThreadClass::normal);
    const uint64_t oneShot = manager.setTimer(recordCall, &log, 100, false);
    const uint64_t repeating = manager.setTimer(recordCall, &log, 100, true);
    manager.cancelTimer(oneShot);
    manager.cancelTimer(repeating);
    manager.cancelTimer(12345);
    clock.advanceMs(500);
    drainDueTimers();
    EXPECT_EQ(log.count(), 0u);
}

TEST_F(TimerManagerTest, DueTimersOfOnePassRunInIdOrder) {
    manager.start(ThreadClass::normal);
    const uint64_t first = manager.setTimer(recordCall, &log, 100, false);
    const uint64_t second = manager.setTimer(recordCall, &log, 50, false);
    // One step past both due times: the pass that sees them sees both.
    clock.advanceMs(100);
    ASSERT_TRUE(waitUntil([&] { return log.count() == 2; }));
    EXPECT_EQ(log.idsCopy(), (std::vector<uint64_t>{first, second}));
}

// A repeating timer re-arms when its callback returns, so its period is the
// interval plus the callback's duration.
struct SlowCallback {
    ManualClock *clock;
    CallLog *log;
    int64_t durationMs;
};

void slowCallback(uint64_t id, void *context) {
    auto *slow = static_cast<SlowCallback *>(context);
    slow->log->add(id);
    slow->clock->advanceMs(slow->durationMs);
}

TEST_F(TimerManagerTest, RepeatingTimerRearmsFromTheEndOfItsCallback) {
    manager.start(ThreadClass::normal);
    SlowCallback slow{&clock, &log, 50};
    const int64_t setAtMs = clock.nowMs();
    manager.setTimer(slowCallback, &slow, 100, true);
    for (size_t calls = 1; calls <= 3; ++calls) {
        clock.advanceMs(99);
        drainDueTimers();
        EXPECT_EQ(log.count(), calls - 1);
        clock.advanceMs(1);
        ASSERT_TRUE(waitUntil([&] { return log.count() == calls; }));
        drainDueTimers();  // the timer is re-armed before the probe's pass
    }
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(log.timesMs, (std::vector<int64_t>{setAtMs + 100, setAtMs + 250, setAtMs + 400}));
}

struct SelfCancel {
    TimerManager *manager;
    CallLog *log;
};

void cancelSelf(uint64_t id, void *context) {
    auto *self = static_cast<SelfCancel *>(context);
    self->log->add(id);
    self->manager->cancelTimer(id);
}

TEST_F(TimerManagerTest, CancelInsideItsOwnCallbackEndsTheTimer) {
    manager.start(ThreadClass::normal);
    SelfCancel self{&manager, &log};
    manager.setTimer(cancelSelf, &self, 100, true);
    manager.setTimer(cancelSelf, &self, 100, false);
    clock.advanceMs(100);
    ASSERT_TRUE(waitUntil([&] { return log.count() == 2; }));
    for (int i = 0; i < 3; ++i) {
        clock.advanceMs(100);
        drainDueTimers();
    }
    EXPECT_EQ(log.count(), 2u);
}

// A callback that cancels a timer which is due in the same pass: the cancel
// returned before that timer's call began, so the call must not happen (its
// owner may already have freed the context).
struct CancelOther {
    TimerManager *manager;
    CallLog *log;
    uint64_t victim = 0;
};

void cancelOther(uint64_t id, void *context) {
    auto *canceller = static_cast<CancelOther *>(context);
    canceller->log->add(id);
    canceller->manager->cancelTimer(canceller->victim);
}

TEST_F(TimerManagerTest, TimerCancelledByAnEarlierCallbackOfTheSamePassIsNotCalled) {
    for (bool victimRepeats : {false, true}) {
        SCOPED_TRACE(victimRepeats ? "repeating" : "one-shot");
        TimerManager local(&clock);
        local.start(ThreadClass::normal);
        CallLog calls;
        CancelOther canceller{&local, &calls};
        const uint64_t cancellerId = local.setTimer(cancelOther, &canceller, 100, false);
        canceller.victim = local.setTimer(recordCall, &calls, 100, victimRepeats);
        std::atomic<bool> probe{false};
        local.setTimer(setFlag, &probe, 100, false);
        clock.advanceMs(100);
        ASSERT_TRUE(waitUntil([&] { return probe.load(); }));
        EXPECT_EQ(calls.idsCopy(), (std::vector<uint64_t>{cancellerId}));
    }
}

TEST_F(TimerManagerTest, SleepIsAQuarterOfTheTimeToTheNearestFutureTimer) {
    // Not started: only setTimer and cancelTimer compute the sleep here.
    EXPECT_EQ(manager.nextWaitMs(), 0u);
    manager.cancelTimer(99);
    EXPECT_EQ(manager.nextWaitMs(), 600000u);
    manager.setTimer(recordCall, &log, 1000, false);
    EXPECT_EQ(manager.nextWaitMs(), 250u);
    manager.setTimer(recordCall, &log, 400, true);
    EXPECT_EQ(manager.nextWaitMs(), 100u);
    clock.advanceMs(399);
    manager.cancelTimer(99);
    EXPECT_EQ(manager.nextWaitMs(), 1u);  // a quarter of 1 ms rounds up to 1
    clock.advanceMs(1);
    manager.cancelTimer(99);
    EXPECT_EQ(manager.nextWaitMs(), 1u);  // due exactly now still counts as future
    clock.advanceMs(1000);
    manager.cancelTimer(99);
    EXPECT_EQ(manager.nextWaitMs(), 0u);  // all overdue: no sleep
}

}  // namespace
