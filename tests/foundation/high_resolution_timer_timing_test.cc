// Real-clock checks of the high-resolution timer. The timer runs on a clock
// that forwards to the system's monotonic clock and records what the timer
// asked of it (its start time and every deadline it slept to), so that the
// schedule it computes is checked exactly and only the operating system's
// wake-up latency is left to loose bounds.
#include "foundation/high_resolution_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/system_monotonic_clock.h"
#include "support/wait_until.h"

namespace {

constexpr int64_t kMs = 1000000;

class RecordingClock : public IMonotonicClock {
public:
    int64_t nowNs() override {
        const int64_t now = SystemMonotonicClock::instance().nowNs();
        int64_t unset = 0;
        firstNowNs_.compare_exchange_strong(unset, now);
        return now;
    }
    void sleepUntilNs(int64_t deadlineNs) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            deadlines_.push_back(deadlineNs);
        }
        SystemMonotonicClock::instance().sleepUntilNs(deadlineNs);
    }
    // The timer's start time: its first reading of the clock.
    int64_t firstNowNs() const { return firstNowNs_.load(); }
    std::vector<int64_t> deadlines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return deadlines_;
    }

private:
    std::atomic<int64_t> firstNowNs_{0};
    std::mutex mutex_;
    std::vector<int64_t> deadlines_;
};

struct Ticks {
    std::mutex mutex;
    std::vector<int64_t> startsNs;
    std::vector<int64_t> endsNs;
    size_t lastTick = SIZE_MAX;  // the tick that returns false
    size_t slowTick = SIZE_MAX;
    int64_t slowMs = 0;

    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return startsNs.size();
    }
};

bool onTick(void *context, uint64_t) {
    auto *ticks = static_cast<Ticks *>(context);
    const int64_t now = SystemMonotonicClock::instance().nowNs();
    size_t tick;
    {
        std::lock_guard<std::mutex> lock(ticks->mutex);
        tick = ticks->startsNs.size();
        ticks->startsNs.push_back(now);
    }
    if (tick == ticks->slowTick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ticks->slowMs));
    }
    {
        std::lock_guard<std::mutex> lock(ticks->mutex);
        ticks->endsNs.push_back(SystemMonotonicClock::instance().nowNs());
    }
    return tick < ticks->lastTick;
}

// Every deadline the timer slept to lies on the grid start + n x interval.
void expectDeadlinesOnGrid(const std::vector<int64_t> &deadlines, int64_t startNs, int64_t intervalNs) {
    int64_t previous = startNs;
    for (int64_t deadline : deadlines) {
        EXPECT_GT(deadline, previous);
        EXPECT_EQ((deadline - startNs) % intervalNs, 0) << "deadline off the grid by " << (deadline - startNs) % intervalNs;
        previous = deadline;
    }
}

bool sleptTo(const std::vector<int64_t> &deadlines, int64_t deadline) {
    for (int64_t d : deadlines) {
        if (d == deadline) return true;
    }
    return false;
}

TEST(HighResolutionTimerTiming, Tick500Of20msComesTenSecondsAfterStart) {
    RecordingClock clock;
    Ticks ticks;
    ticks.lastTick = 500;
    HighResolutionTimer timer(&clock);
    timer.start(onTick, 20 * kMs, &ticks);
    ASSERT_TRUE(waitUntil([&] { return ticks.count() == 501; }));
    timer.stop();

    const int64_t startNs = clock.firstNowNs();
    const std::vector<int64_t> deadlines = clock.deadlines();
    expectDeadlinesOnGrid(deadlines, startNs, 20 * kMs);
    // The computed deadline of tick 500 is exactly ten seconds after the
    // start: no drift whatever the wake-ups cost.
    ASSERT_FALSE(deadlines.empty());
    EXPECT_EQ(deadlines.back(), startNs + 10000 * kMs);

    const int64_t latenessNs = ticks.startsNs[500] - (startNs + 10000 * kMs);
    printf("tick 500 came %.3f ms after start + 10 s\n", static_cast<double>(latenessNs) / 1e6);
    RecordProperty("tick500LatenessUs", static_cast<int>(latenessNs / 1000));
    EXPECT_GE(latenessNs, 0);
    // Wake-up latency alone, never an accumulated error: well inside one tick.
    EXPECT_LT(latenessNs, 20 * kMs);
}

TEST(HighResolutionTimerTiming, SlowTickIsFollowedByTwoImmediateTicksThenTheFirstGrid) {
    RecordingClock clock;
    Ticks ticks;
    ticks.lastTick = 12;
    ticks.slowTick = 5;
    ticks.slowMs = 50;
    HighResolutionTimer timer(&clock);
    timer.start(onTick, 20 * kMs, &ticks);
    ASSERT_TRUE(waitUntil([&] { return ticks.count() == 13; }));
    timer.stop();

    const int64_t startNs = clock.firstNowNs();
    const std::vector<int64_t> deadlines = clock.deadlines();
    expectDeadlinesOnGrid(deadlines, startNs, 20 * kMs);
    // Ticks 6 and 7 were already due when tick 5 ended: no sleep before them.
    EXPECT_FALSE(sleptTo(deadlines, startNs + 6 * 20 * kMs));
    EXPECT_FALSE(sleptTo(deadlines, startNs + 7 * 20 * kMs));
    EXPECT_GE(ticks.startsNs[6], ticks.endsNs[5]);
    EXPECT_LT(ticks.startsNs[7] - ticks.endsNs[5], 20 * kMs);
    // Then the original grid again.
    for (size_t n = 8; n <= 12; ++n) {
        EXPECT_GE(ticks.startsNs[n], startNs + static_cast<int64_t>(n) * 20 * kMs) << "tick " << n;
    }
    EXPECT_TRUE(sleptTo(deadlines, startNs + 12 * 20 * kMs));
}

TEST(HighResolutionTimerTiming, StopReturnsWithinOneInterval) {
    RecordingClock clock;
    Ticks ticks;
    HighResolutionTimer timer(&clock);
    timer.start(onTick, 300 * kMs, &ticks);
    ASSERT_TRUE(waitUntil([&] { return ticks.count() == 1; }));
    const auto before = std::chrono::steady_clock::now();
    timer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300 + 100));
    EXPECT_EQ(ticks.count(), 1u);
}

TEST(HighResolutionTimerTiming, StopAfterTheCallbackEndedTheLoopReturnsAtOnce) {
    Ticks ticks;
    ticks.lastTick = 0;
    HighResolutionTimer timer;
    timer.start(onTick, 10000 * kMs, &ticks);
    ASSERT_TRUE(waitUntil([&] { return ticks.count() == 1; }));
    const auto before = std::chrono::steady_clock::now();
    timer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

struct Counting {
    std::atomic<int> calls{0};
};

bool countTick(void *context, uint64_t) {
    ++static_cast<Counting *>(context)->calls;
    return true;
}

TEST(HighResolutionTimerTiming, StartWhileRunningReplacesTheCallbackAndRestartsTheSchedule) {
    HighResolutionTimer timer;
    Counting first;
    timer.start(countTick, 1 * kMs, &first);
    ASSERT_TRUE(waitUntil([&] { return first.calls.load() >= 3; }));

    Ticks second;
    second.lastTick = 2;
    const int64_t restartedAtNs = SystemMonotonicClock::instance().nowNs();
    timer.start(onTick, 500 * kMs, &second);
    const int firstCalls = first.calls.load();
    ASSERT_TRUE(waitUntil([&] { return second.count() == 3; }));
    timer.stop();
    EXPECT_EQ(first.calls.load(), firstCalls);
    // Tick 0 of the new schedule comes at once, well before its first interval.
    EXPECT_LT(second.startsNs[0] - restartedAtNs, 500 * kMs);
    EXPECT_GE(second.startsNs[2] - restartedAtNs, 1000 * kMs);
}

}  // namespace
