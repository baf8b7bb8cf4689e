#include "foundation/high_resolution_timer.h"

#include <gtest/gtest.h>

#include <chrono>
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
#include "support/wait_until.h"

namespace {

constexpr int64_t kIntervalNs = 20000000;  // 20 ms

// Counts ticks against a manual clock and can make one tick take time.
struct Ticks {
    ManualClock *clock = nullptr;
    std::mutex mutex;
    std::vector<int64_t> timesNs;
    std::string threadName;
    uint64_t intervalSeen = 0;
    size_t lastTick = 0;     // the tick that returns false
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

    const int64_t slowEndNs = startNs + 5 * kIntervalNs + ticks.slowNs;
    EXPECT_EQ(ticks.timesNs[6], slowEndNs);
    EXPECT_EQ(ticks.timesNs[7], slowEndNs);
    for (size_t n = 8; n <= 10; ++n) {
        EXPECT_EQ(ticks.timesNs[n], startNs + static_cast<int64_t>(n) * kIntervalNs) << "tick " << n;
    }
    std::vector<int64_t> expectedSleeps;
    for (int64_t n : {1, 2, 3, 4, 5, 8, 9, 10}) {
        expectedSleeps.push_back(startNs + n * kIntervalNs);
    }
    EXPECT_EQ(clock.sleepDeadlines(), expectedSleeps);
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
    EXPECT_TRUE(clock.sleepDeadlines().empty());
}

TEST(HighResolutionTimer, NullCallbackStartsNothingAndStopIsIdempotent) {
    HighResolutionTimer timer;
    timer.stop();
    timer.start(nullptr, kIntervalNs, nullptr);
    EXPECT_FALSE(timer.isRunning());
    timer.stop();
}

// Records every call, also those its level would drop, so that a test sees
// whether the caller asked isLoggable first.
class CallRecordingLogger : public ILogger {
public:
    void debug(const char *tag, const char *format, ...) override {
        va_list args;
        va_start(args, format);
        record(4, tag, format, args);
        va_end(args);
    }
    void info(const char *tag, const char *format, ...) override {
        va_list args;
        va_start(args, format);
        record(3, tag, format, args);
        va_end(args);
    }
    void warning(const char *tag, const char *format, ...) override {
        va_list args;
        va_start(args, format);
        record(2, tag, format, args);
        va_end(args);
    }
    void error(const char *tag, const char *format, ...) override {
        va_list args;
        va_start(args, format);
        record(1, tag, format, args);
        va_end(args);
    }
    void fatal(const char *tag, const char *format, ...) override {
        va_list args;
        va_start(args, format);
        record(0, tag, format, args);
        va_end(args);
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    void record(int level, const char *tag, const char *format, va_list args) {
        char text[256];
        vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::to_string(level) + "/" + tag + ": " + text);
    }

    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class ProcessLoggerSwap {
public:
    explicit ProcessLoggerSwap(ILogger *logger) : previous_(processLogger.exchange(logger)) {}
    ~ProcessLoggerSwap() { processLogger.store(previous_); }

private:
    ILogger *previous_;
};

std::vector<std::string> linesOfOneRun(CallRecordingLogger *logger) {
    ManualClock clock;
    Ticks ticks;
    ticks.clock = &clock;
    ticks.lastTick = 0;
    HighResolutionTimer timer(&clock);
    timer.start(onTick, kIntervalNs, &ticks);
    EXPECT_TRUE(waitUntil([&] { return ticks.count() == 1; }));
    timer.stop();
    return logger != nullptr ? logger->lines() : std::vector<std::string>{};
}

TEST(HighResolutionTimer, AnnouncesItsSleepLoopOnlyWhenDebugLinesAreWanted) {
    {
        ProcessLoggerSwap none(nullptr);
        linesOfOneRun(nullptr);
    }
    for (int level : {4, 3}) {
        CallRecordingLogger logger;
        logger.setLevel(level);
        ProcessLoggerSwap swap(&logger);
        const std::vector<std::string> lines = linesOfOneRun(&logger);
        if (level == 4) {
            EXPECT_EQ(lines, (std::vector<std::string>{"4/HRT: using unoptimized sleep loop"}));
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

}  // namespace
