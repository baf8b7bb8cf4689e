/*
 * Checks the schedule of HighResolutionTimer on a manual clock, so tick times can be compared
 * exactly. The timer calls onTick() on its own thread, which records the clock in Ticks and
 * returns false at the chosen last tick to end the loop; the clock records each deadline slept to.
 * Tests set up Ticks before start(), wait for the expected count, and call stop() before reading
 * the fields without a lock. The last test looks at what the timer logs.
 */
#include "foundation/high_resolution_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/i_logger.h"
#include "platform/platform.h"
#include "support/manual_clock.h"
#include "support/recording_logger.h"
#include "support/wait_until.h"

namespace {

constexpr int64_t kIntervalNs = 20000000;  // 20 ms

// Counts ticks against a manual clock and can make one tick take time.
struct Ticks {
    ManualClock *clock = nullptr;
    // Guards what onTick() writes; clock, lastTick, slowTick and slowNs are set before start() and
    // only read afterwards.
    std::mutex mutex;
    std::vector<int64_t> timesNs;
    std::string threadName;
    uint64_t intervalSeen = 0;
    // Counted from 0, so lastTick = 1000 means 1001 calls.
    size_t lastTick = 0;     // the tick that returns false
    // SIZE_MAX is never reached, so by default no tick is slow.
    size_t slowTick = SIZE_MAX;
    int64_t slowNs = 0;

    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return timesNs.size();
    }
};

bool onTick(void *context, uint64_t intervalNs) {
    auto *ticks = static_cast<Ticks *>(context);
    size_t tick;
    {
        std::lock_guard<std::mutex> lock(ticks->mutex);
        // The number of ticks recorded so far is the index of this one.
        tick = ticks->timesNs.size();
        ticks->timesNs.push_back(ticks->clock->nowNs());
        ticks->intervalSeen = intervalNs;
        if (tick == 0) {
            char name[32];
            platformCurrentThreadName(name, sizeof(name));
            ticks->threadName = name;
        }
    }
    if (tick == ticks->slowTick) {
        // The time was recorded above, so a slow tick keeps its start time and the delay shows
        // from the next tick on. The lock is already released here.
        ticks->clock->advanceNs(ticks->slowNs);
    }
    return tick < ticks->lastTick;
}

TEST(HighResolutionTimer, TickNFollowsStartPlusNIntervalsWithoutDrift) {
    ManualClock clock;
    const int64_t startNs = clock.nowNs();
    Ticks ticks;
    ticks.clock = &clock;
    ticks.lastTick = 1000;
    HighResolutionTimer timer(&clock);
    timer.start(onTick, kIntervalNs, &ticks);
    ASSERT_TRUE(waitUntil([&] { return ticks.count() == 1001; }));
    timer.stop();

    EXPECT_EQ(ticks.threadName, "HRT");
    EXPECT_EQ(ticks.intervalSeen, static_cast<uint64_t>(kIntervalNs));
    // Exact equality catches drift: even one nanosecond lost per tick would show at the second
    // tick.
    for (size_t n = 0; n < ticks.timesNs.size(); ++n) {
        ASSERT_EQ(ticks.timesNs[n], startNs + static_cast<int64_t>(n) * kIntervalNs) << "tick " << n;
    }
    const std::vector<int64_t> sleeps = clock.sleepDeadlines();
    ASSERT_EQ(sleeps.size(), 1000u);  // tick 0 comes at once
    EXPECT_EQ(sleeps.back(), startNs + 1000 * kIntervalNs);
}

TEST(HighResolutionTimer, SlowTickIsFollowedByTwoImmediateTicksThenTheFirstGrid) {
    ManualClock clock;
    const int64_t startNs = clock.nowNs();
    Ticks ticks;
    ticks.clock = &clock;
    ticks.lastTick = 10;
    ticks.slowTick = 5;
    ticks.slowNs = 50000000;  // 50 ms on a 20 ms grid
    HighResolutionTimer timer(&clock);
    timer.start(onTick, kIntervalNs, &ticks);
    ASSERT_TRUE(waitUntil([&] { return ticks.count() == 11; }));
    timer.stop();

    // Tick 5 starts at 100 ms and ends at 150 ms. Ticks 6 and 7 were due at 120 and 140 ms, so
    // both come at 150 ms; tick 8, due at 160 ms, is on time again.
    const int64_t slowEndNs = startNs + 5 * kIntervalNs + ticks.slowNs;
    EXPECT_EQ(ticks.timesNs[6], slowEndNs);
    EXPECT_EQ(ticks.timesNs[7], slowEndNs);
    for (size_t n = 8; n <= 10; ++n) {
        EXPECT_EQ(ticks.timesNs[n], startNs + static_cast<int64_t>(n) * kIntervalNs) << "tick " << n;
    }
    std::vector<int64_t> expectedSleeps;
    // 6 and 7 are absent because overdue ticks are made without sleeping.
    for (int64_t n : {1, 2, 3, 4, 5, 8, 9, 10}) {
        expectedSleeps.push_back(startNs + n * kIntervalNs);
    }
    EXPECT_EQ(clock.sleepDeadlines(), expectedSleeps);
}

// A manual clock that holds every other thread's first reading until the
// test opens it: the timer's thread then starts as late as the test likes.
class LateThreadClock : public IMonotonicClock {
public:
    // The constructing thread becomes the owner, whose readings are never held back; build it on
    // the thread that calls start().
    explicit LateThreadClock(ManualClock &clock) : clock_(clock), owner_(std::this_thread::get_id()) {}
    int64_t nowNs() override {
        // The wait ends and its lock is released before the clock is read, so a held thread gets
        // the time as it is after open(), not as it was when it asked.
        if (std::this_thread::get_id() != owner_) {
            std::unique_lock<std::mutex> lock(mutex_);
            opened_.wait(lock, [this] { return open_; });
        }
        return clock_.nowNs();
    }
    void sleepUntilNs(int64_t deadlineNs) override { clock_.sleepUntilNs(deadlineNs); }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag stays set, so later readings pass straight through, and a thread that arrives
        // after open() does not wait for a notification it missed.
        open_ = true;
        opened_.notify_all();
    }

private:
    ManualClock &clock_;
    const std::thread::id owner_;
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// The schedule starts when the timer is started, not when the system gets
// round to its thread: a thread that starts 50 ms late (a core busy with
// real-time work) makes the three ticks it missed at once, as after any
// other delay, and is back on the grid from the fourth.
TEST(HighResolutionTimer, AThreadThatStartsLateMakesTheTicksItMissed) {
    ManualClock clock;
    const int64_t startNs = clock.nowNs();
    LateThreadClock late(clock);
    Ticks ticks;
    ticks.clock = &clock;
    ticks.lastTick = 5;
    HighResolutionTimer timer(&late);
    timer.start(onTick, kIntervalNs, &ticks);
    // The timer's thread cannot have read the clock yet, so the start time must come from the
    // calling thread.
    EXPECT_EQ(timer.startedNs(), startNs);
    // The clock has to move before open(); otherwise the thread could read the start time and not
    // be late at all.
    clock.advanceNs(50000000);
    late.open();
    ASSERT_TRUE(waitUntil([&] { return ticks.count() == 6; }));
    timer.stop();
    // Ticks 0, 1 and 2 were due at 0, 20 and 40 ms and all come at 50 ms; tick 3 is due at 60 ms.
    for (size_t n = 0; n < 3; ++n) EXPECT_EQ(ticks.timesNs[n], startNs + 50000000) << "tick " << n;
    for (size_t n = 3; n <= 5; ++n) {
        EXPECT_EQ(ticks.timesNs[n], startNs + static_cast<int64_t>(n) * kIntervalNs) << "tick " << n;
    }
}

TEST(HighResolutionTimer, CallbackReturningFalseIsNotCalledAgain) {
    ManualClock clock;
    Ticks ticks;
    ticks.clock = &clock;
    ticks.lastTick = 0;
    HighResolutionTimer timer(&clock);
    timer.start(onTick, kIntervalNs, &ticks);
    ASSERT_TRUE(waitUntil([&] { return ticks.count() == 1; }));
    // The loop has ended but the timer counts as running until stopped.
    EXPECT_TRUE(timer.isRunning());
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
    EXPECT_EQ(ticks.count(), 1u);
    // Tick 0 needs no sleep, and returning false ends the loop before the next deadline is slept
    // to.
    EXPECT_TRUE(clock.sleepDeadlines().empty());
}

TEST(HighResolutionTimer, NullCallbackStartsNothingAndStopIsIdempotent) {
    HighResolutionTimer timer;
    // Stopping a timer that was never started must do nothing.
    timer.stop();
    timer.start(nullptr, kIntervalNs, nullptr);
    EXPECT_FALSE(timer.isRunning());
    timer.stop();
}

// Runs the timer for a single tick and returns the logged lines, or none without a logger. stop()
// comes before the lines are read, so the timer's thread is done with the log. EXPECT_TRUE is used
// because ASSERT_TRUE cannot be used in a function that returns a value.
std::vector<RecordingLogger::Line> linesOfOneRun(RecordingLogger *logger) {
    ManualClock clock;
    Ticks ticks;
    ticks.clock = &clock;
    ticks.lastTick = 0;
    HighResolutionTimer timer(&clock);
    timer.start(onTick, kIntervalNs, &ticks);
    EXPECT_TRUE(waitUntil([&] { return ticks.count() == 1; }));
    timer.stop();
    return logger != nullptr ? logger->lines() : std::vector<RecordingLogger::Line>{};
}

TEST(HighResolutionTimer, AnnouncesItsSleepLoopOnlyWhenDebugLinesAreWanted) {
    {
        // With no process logger at all, the run only has to complete; its result is not looked
        // at.
        ScopedProcessLogger none(nullptr);
        linesOfOneRun(nullptr);
    }
    // Level 4 lets debug lines through, level 3 does not.
    for (int level : {4, 3}) {
        RecordingLogger logger;
        logger.setRecordEverything(true);
        logger.setLevel(level);
        // Declared after logger, so it is destroyed first, while the logger still exists.
        ScopedProcessLogger swap(&logger);
        const std::vector<RecordingLogger::Line> lines = linesOfOneRun(&logger);
        if (level == 4) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, kLogDebug);
            EXPECT_EQ(lines[0].tag, "HRT");
            EXPECT_EQ(lines[0].text, "using unoptimized sleep loop");
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

}  // namespace
