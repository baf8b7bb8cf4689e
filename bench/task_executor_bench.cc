// Task throughput and synchronous round trip of TaskExecutor, each against the
// plainest possible queue: a mutex, a condition variable and a
// std::deque<std::function<void()>> served by one thread.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/task_executor.h"

#include "bare_queue.h"

namespace {


struct ExecutorQueue {
    ExecutorQueue() {
        executor.setName("benchQ");
        executor.setMaxQueueDepth(0);
        executor.start(ThreadClass::normal);
    }
    void post(std::function<void()> fn) { executor.submit("benchTask", std::move(fn)); }
    void postAndWait(std::function<void()> fn) { executor.submitAndWait("benchWait", std::move(fn)); }
    TaskExecutor executor;
};

constexpr int kTasksPerProducer = 20000;

// Each iteration: `producers` threads submit kTasksPerProducer tasks each;
// the iteration ends when the last task has run.
template <typename Queue>
void BM_Throughput(benchmark::State &state) {
    const int producers = static_cast<int>(state.range(0));
    Queue queue;
    std::atomic<uint64_t> executed{0};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                for (int i = 0; i < kTasksPerProducer; ++i) {
                    queue.post([&executed] { executed.fetch_add(1, std::memory_order_relaxed); });
                }
            });
        }
        for (std::thread &t : threads) {
            t.join();
        }
        queue.postAndWait([] {});
    }
    state.SetItemsProcessed(static_cast<int64_t>(executed.load()));
}

template <typename Queue>
void BM_RoundTrip(benchmark::State &state) {
    Queue queue;
    for (auto _ : state) {
        queue.postAndWait([] {});
    }
    state.SetItemsProcessed(state.iterations());
}

// The same comparisons interleaved in short blocks, so that both queues see
// the same machine load; the counters give the executor's share of the bare
// queue's rate (throughput) and its time relative to the bare one (round trip).
// Pins the calling thread to one CPU (modulo the CPUs there are).
void pinToCpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu % static_cast<int>(std::thread::hardware_concurrency()), &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

template <typename Queue>
double timeThroughputBlock(Queue &queue, int producers) {
    auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            // Producers on CPUs 0, 2, 3, ...; the worker has CPU 1.
            pinToCpu(p == 0 ? 0 : p + 1);
            for (int i = 0; i < kTasksPerProducer; ++i) {
                queue.post([] { benchmark::ClobberMemory(); });
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    queue.postAndWait([] {});
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

void BM_ThroughputRatio(benchmark::State &state) {
    const int producers = static_cast<int>(state.range(0));
    BareQueue bare;
    ExecutorQueue executor;
    bare.postAndWait([] { pinToCpu(1); });
    executor.postAndWait([] { pinToCpu(1); });
    double bareSeconds = 0;
    double executorSeconds = 0;
    for (auto _ : state) {
        bareSeconds += timeThroughputBlock(bare, producers);
        executorSeconds += timeThroughputBlock(executor, producers);
    }
    state.counters["executor_vs_bare_rate"] = bareSeconds / executorSeconds;
}

// The round trip is dominated by how the scheduler places the waker and the
// worker (same CPU or not), which differs from run to run; with the caller
// on CPU 0 and both workers on CPU 1 the two queues are compared alike.
void BM_RoundTripRatio(benchmark::State &state) {
    constexpr int kBlock = 200;
    BareQueue bare;
    ExecutorQueue executor;
    pinToCpu(0);
    bare.postAndWait([] { pinToCpu(1); });
    executor.postAndWait([] { pinToCpu(1); });
    double bareSeconds = 0;
    double executorSeconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBlock; ++i) {
            bare.postAndWait([] {});
        }
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBlock; ++i) {
            executor.postAndWait([] {});
        }
        auto t2 = std::chrono::steady_clock::now();
        bareSeconds += std::chrono::duration<double>(t1 - t0).count();
        executorSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["executor_vs_bare_time"] = executorSeconds / bareSeconds;
    cpu_set_t all;
    CPU_ZERO(&all);
    for (unsigned cpu = 0; cpu < std::thread::hardware_concurrency(); ++cpu) {
        CPU_SET(cpu, &all);
    }
    pthread_setaffinity_np(pthread_self(), sizeof(all), &all);
}

BENCHMARK_TEMPLATE(BM_Throughput, BareQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Throughput, ExecutorQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_RoundTrip, BareQueue)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_RoundTrip, ExecutorQueue)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThroughputRatio)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripRatio)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
