// BufferPool acquire + release against a bare mutex-guarded free list doing
// the same work (pop a buffer, fill it, push it back), single-threaded and
// with 4 threads. Run both in one process and compare: the pool should stay
// within 1.5x of the bare list. After warm-up neither may allocate: the
// "allocs/iter" counter counts operator new calls during the timed loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "allocation_counter.h"
#include "media/buffer_pool.h"
#include "media/referenced_buffer.h"

using benchalloc::allocationCount;

namespace {

constexpr size_t kDatagramBytes = 200;
const std::vector<uint8_t> kDatagram(kDatagramBytes, 0x5A);

// The baseline: what a pool does at the least.
class BareFreeList {
public:
    ~BareFreeList() {
        for (auto *b : free_) {
            delete b;
        }
    }
    std::vector<uint8_t> *acquire(const uint8_t *source, size_t n) {
        std::vector<uint8_t> *b = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                b = free_.back();
                free_.pop_back();
            }
        }
        if (b == nullptr) {
            b = new std::vector<uint8_t>();
        }
        b->assign(source, source + n);
        return b;
    }
    void release(std::vector<uint8_t> *b) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(b);
    }
    void reserve(size_t n) { free_.reserve(n); }

private:
    std::mutex mutex_;
    std::vector<std::vector<uint8_t> *> free_;
};

BufferPool *sharedPool = nullptr;
BareFreeList *sharedList = nullptr;

void reportAllocations(benchmark::State &state, uint64_t before) {
    state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(allocationCount.load() - before),
                                                       benchmark::Counter::kAvgIterations);
}

void BM_BufferPool(benchmark::State &state) {
    if (state.thread_index() == 0) {
        sharedPool = new BufferPool();
        // Warm-up: one buffer per thread, storage grown to size.
        std::vector<ReferencedBuffer *> warm;
        for (int i = 0; i < state.threads(); ++i) {
            warm.push_back(sharedPool->acquire(kDatagram.data(), kDatagram.size()));
        }
        for (auto *b : warm) {
            b->release();
        }
    }
    uint64_t before = allocationCount.load();
    for (auto _ : state) {
        ReferencedBuffer *b = sharedPool->acquire(kDatagram.data(), kDatagram.size());
        benchmark::DoNotOptimize(b->data());
        b->release();
    }
    if (state.thread_index() == 0) {
        reportAllocations(state, before);
        delete sharedPool;
        sharedPool = nullptr;
    }
}

void BM_BareFreeList(benchmark::State &state) {
    if (state.thread_index() == 0) {
        sharedList = new BareFreeList();
        sharedList->reserve(64);
        std::vector<std::vector<uint8_t> *> warm;
        for (int i = 0; i < state.threads(); ++i) {
            warm.push_back(sharedList->acquire(kDatagram.data(), kDatagram.size()));
        }
        for (auto *b : warm) {
            sharedList->release(b);
        }
    }
    uint64_t before = allocationCount.load();
    for (auto _ : state) {
        std::vector<uint8_t> *b = sharedList->acquire(kDatagram.data(), kDatagram.size());
        benchmark::DoNotOptimize(b->data());
        sharedList->release(b);
    }
    if (state.thread_index() == 0) {
        reportAllocations(state, before);
        delete sharedList;
        sharedList = nullptr;
    }
}

}  // namespace

// Both single-threaded runs come before any multi-threaded one: once the
// process has run threads, every later single-threaded run here is much
// slower (the bare list's too), so comparing a run from before with one from
// after would measure that, not the pool.
BENCHMARK(BM_BareFreeList)->Threads(1)->UseRealTime();
BENCHMARK(BM_BufferPool)->Threads(1)->UseRealTime();
BENCHMARK(BM_BareFreeList)->Threads(4)->UseRealTime();
BENCHMARK(BM_BufferPool)->Threads(4)->UseRealTime();

BENCHMARK_MAIN();
