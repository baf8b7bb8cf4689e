// Lateness of the high-resolution timer's ticks against a bare absolute-sleep
// loop on the same clock. Each run ticks for about three seconds and reports
// the 50th and 99th percentile and the maximum lateness in microseconds
// (counters p50_us, p99_us, max_us). Target: the timer's p99 at most the bare
// loop's p99 + 200 us.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "foundation/high_resolution_timer.h"
#include "foundation/system_monotonic_clock.h"
#include "foundation/tavrix_semaphore.h"

namespace {

constexpr int64_t kRunNs = 3000000000LL;

int64_t nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void reportLateness(benchmark::State &state, std::vector<int64_t> latenessNs) {
    std::sort(latenessNs.begin(), latenessNs.end());
    auto percentileUs = [&](double p) {
        const size_t index = std::min(latenessNs.size() - 1, static_cast<size_t>(p * static_cast<double>(latenessNs.size())));
        return static_cast<double>(latenessNs[index]) / 1000.0;
    };
    state.counters["ticks"] = static_cast<double>(latenessNs.size());
    state.counters["p50_us"] = percentileUs(0.50);
    state.counters["p99_us"] = percentileUs(0.99);
    state.counters["max_us"] = static_cast<double>(latenessNs.back()) / 1000.0;
}

double percentileUs(std::vector<int64_t> latenessNs, double p) {
    std::sort(latenessNs.begin(), latenessNs.end());
    const size_t index = std::min(latenessNs.size() - 1, static_cast<size_t>(p * static_cast<double>(latenessNs.size())));
    return static_cast<double>(latenessNs[index]) / 1000.0;
}

// The reference: one thread sleeping to start + n x interval with
// clock_nanosleep(TIMER_ABSTIME) and nothing else.
std::vector<int64_t> bareLoopLateness(int64_t intervalNs, size_t ticks) {
    std::vector<int64_t> latenessNs;
    latenessNs.reserve(ticks);
    const int64_t startNs = nowNs();
    for (size_t n = 1; n <= ticks; ++n) {
        const int64_t deadlineNs = startNs + static_cast<int64_t>(n) * intervalNs;
        struct timespec deadline;
        deadline.tv_sec = static_cast<time_t>(deadlineNs / 1000000000LL);
        deadline.tv_nsec = static_cast<long>(deadlineNs % 1000000000LL);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        latenessNs.push_back(nowNs() - deadlineNs);
    }
    return latenessNs;
}

void BM_BareAbsoluteSleepLoop(benchmark::State &state) {
    const int64_t intervalNs = state.range(0) * 1000;
    const size_t ticks = static_cast<size_t>(kRunNs / intervalNs);
    for (auto _ : state) {
        std::vector<int64_t> latenessNs;
        std::thread loop([&] { latenessNs = bareLoopLateness(intervalNs, ticks); });
        loop.join();
        reportLateness(state, latenessNs);
    }
}

// The system clock, remembering the timer's first reading: its start time.
class StartCapturingClock : public IMonotonicClock {
public:
    int64_t nowNs() override {
        const int64_t now = SystemMonotonicClock::instance().nowNs();
        if (startNs == 0) {
            startNs = now;
        }
        return now;
    }
    void sleepUntilNs(int64_t deadlineNs) override { SystemMonotonicClock::instance().sleepUntilNs(deadlineNs); }

    // Written and read on the timer's thread only.
    int64_t startNs = 0;
};

struct TickRecorder {
    StartCapturingClock *clock;
    int64_t intervalNs;
    size_t ticks;
    size_t tick = 0;
    std::vector<int64_t> latenessNs;
    TavrixSemaphore done;
};

bool recordTick(void *context, uint64_t) {
    auto *recorder = static_cast<TickRecorder *>(context);
    const int64_t now = nowNs();
    // Tick 0 comes at the start itself and is not a sleep; skip it.
    if (recorder->tick > 0) {
        recorder->latenessNs.push_back(now - (recorder->clock->startNs + static_cast<int64_t>(recorder->tick) * recorder->intervalNs));
    }
    if (recorder->tick++ == recorder->ticks) {
        recorder->done.notify();
        return false;
    }
    return true;
}

void BM_HighResolutionTimer(benchmark::State &state) {
    const int64_t intervalNs = state.range(0) * 1000;
    const size_t ticks = static_cast<size_t>(kRunNs / intervalNs);
    for (auto _ : state) {
        StartCapturingClock clock;
        TickRecorder recorder{&clock, intervalNs, ticks, 0, {}, {}};
        recorder.latenessNs.reserve(ticks);
        HighResolutionTimer timer(&clock);
        timer.start(recordTick, static_cast<uint64_t>(intervalNs), &recorder);
        recorder.done.wait();
        timer.stop();
        reportLateness(state, recorder.latenessNs);
    }
}

// Both side by side over the same seconds, so that a busy machine disturbs
// them alike: p99_us is the timer's, bare_p99_us the bare loop's.
void BM_HighResolutionTimerBesideBareLoop(benchmark::State &state) {
    const int64_t intervalNs = state.range(0) * 1000;
    const size_t ticks = static_cast<size_t>(kRunNs / intervalNs);
    for (auto _ : state) {
        std::vector<int64_t> bareNs;
        std::thread loop([&] { bareNs = bareLoopLateness(intervalNs, ticks); });
        StartCapturingClock clock;
        TickRecorder recorder{&clock, intervalNs, ticks, 0, {}, {}};
        recorder.latenessNs.reserve(ticks);
        HighResolutionTimer timer(&clock);
        timer.start(recordTick, static_cast<uint64_t>(intervalNs), &recorder);
        recorder.done.wait();
        timer.stop();
        loop.join();
        reportLateness(state, recorder.latenessNs);
        state.counters["bare_p50_us"] = percentileUs(bareNs, 0.50);
        state.counters["bare_p99_us"] = percentileUs(bareNs, 0.99);
    }
}

}  // namespace

// Intervals in microseconds: 1 ms, 5 ms, 20 ms.
BENCHMARK(BM_BareAbsoluteSleepLoop)->Arg(1000)->Arg(5000)->Arg(20000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HighResolutionTimer)->Arg(1000)->Arg(5000)->Arg(20000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HighResolutionTimerBesideBareLoop)->Arg(1000)->Arg(5000)->Arg(20000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
