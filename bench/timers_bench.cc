// One core-timer tick task over 1, 100 and 1,000 registrants, next to a bare
// loop making the same three virtual calls on each. The tick's own cost (the
// copy of the registrant list, the lock, the walk bookkeeping) should stay
// within twice the bare loop at 1,000 registrants. The tick is also measured
// over registrants without tick boundaries (groups), which it calls once, not
// three times. Then the timer thread's set and cancel of one timer beside
// 10, 1,000 and 10,000 others.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/i_logger.h"
#include "foundation/timer_manager.h"
#include "tavrix/audio/i_high_res_timer_notification.h"
#include "tavrix/engine/engine.h"

namespace {

// One tick a second from the timer thread barely disturbs the measurement,
// and stopping the timer (which waits out the current period) stays quick.
constexpr uint64_t kPeriodNanos = 1000000000ULL;

class CountingRegistrant : public IHighResTimerNotification {
public:
    explicit CountingRegistrant(bool boundaries = true) : boundaries_(boundaries) {}
    bool hasTickBoundaries() const override { return boundaries_; }
    void onTimerTickBegin(uint64_t interval, uint64_t tick) override { sum_ += interval + tick; }
    void onTimerTick(uint64_t interval, uint64_t tick) override { sum_ ^= interval + tick; }
    void onTimerTickEnd(uint64_t interval, uint64_t tick) override { sum_ -= interval - tick; }
    void timerAddRef() override { refs_.fetch_add(1); }
    void timerRelease() override { refs_.fetch_sub(1); }
    uint64_t sum() const { return sum_; }

private:
    const bool boundaries_;
    uint64_t sum_ = 0;
    std::atomic<int32_t> refs_{0};
};

std::vector<std::unique_ptr<CountingRegistrant>> makeRegistrants(int64_t count, bool boundaries = true) {
    std::vector<std::unique_ptr<CountingRegistrant>> registrants;
    for (int64_t i = 0; i < count; ++i) registrants.push_back(std::make_unique<CountingRegistrant>(boundaries));
    return registrants;
}

void BM_BareLoopThreeVirtualCalls(benchmark::State &state) {
    auto registrants = makeRegistrants(state.range(0));
    std::vector<IHighResTimerNotification *> targets;
    for (auto &r : registrants) targets.push_back(r.get());
    for (auto _ : state) {
        for (IHighResTimerNotification *r : targets) r->onTimerTickBegin(kPeriodNanos, 1);
        for (IHighResTimerNotification *r : targets) r->onTimerTick(kPeriodNanos, 0);
        for (IHighResTimerNotification *r : targets) r->onTimerTickEnd(kPeriodNanos, 1);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(registrants.front()->sum());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareLoopThreeVirtualCalls)->Arg(1)->Arg(100)->Arg(1000);

// Arg 0: registrants count; arg 1: 1 when they have tick boundaries (begin
// and end calls), 0 when only onTimerTick does anything, as for groups.
void BM_CoreTimerTick(benchmark::State &state) {
    processLogger.store(nullptr);
    Engine engine;
    engine.performInitialization();
    engine.start();
    auto registrants = makeRegistrants(state.range(0), state.range(1) != 0);
    for (auto &r : registrants) engine.registerForHighResolutionTimer(r.get(), kPeriodNanos);
    // Let the timer's first tick task run before measuring.
    engine.engineMainQ().submitAndWait("settle", [] {});
    for (auto _ : state) {
        engine.runCoreTimerTick(kPeriodNanos);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(registrants.front()->sum());
    state.SetItemsProcessed(state.iterations() * state.range(0));
    engine.discardAllCoreTimers();
    engine.stop();
    engine.performCleanup();
}
BENCHMARK(BM_CoreTimerTick)->ArgsProduct({{1, 100, 1000}, {1, 0}});

void quietTimer(uint64_t, void *) {}

// The engine's timer thread with as many other timers set as the argument
// (one per group that hears a talker): one timer set and cancelled again, as
// a group does when its first talker comes and its last one goes. Its cost
// should not grow with the timers already set.
void BM_TimerManagerSetAndCancel(benchmark::State &state) {
    TimerManager timers;
    timers.start(ThreadClass::normal);
    for (int64_t i = 0; i < state.range(0); ++i) timers.setTimer(&quietTimer, nullptr, 3600000 + uint64_t(i), true);
    for (auto _ : state) {
        const uint64_t id = timers.setTimer(&quietTimer, nullptr, 250, true);
        timers.cancelTimer(id);
    }
    state.SetItemsProcessed(state.iterations());
    timers.stop();
}
BENCHMARK(BM_TimerManagerSetAndCancel)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
