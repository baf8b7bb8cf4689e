#pragma once

// Replaces the global operator new/delete of the benchmark executable that
// includes it (include it in exactly one file) so that a benchmark can report
// how many allocations its timed loop made. Read allocationCount before and
// after the loop.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace benchalloc {

inline std::atomic<uint64_t> allocationCount{0};
// Called on every counted allocation while set (a benchmark that looks for
// where they come from); it must not allocate.
inline std::atomic<void (*)()> onAllocation{nullptr};

// Out of line so that the compiler does not pair the inlined free() with the
// replaced operator new and warn about a mismatch that is not one.
__attribute__((noinline)) inline void freeMemory(void *p) noexcept { std::free(p); }

}  // namespace benchalloc

void *operator new(size_t size) {
    benchalloc::allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void (*hook)() = benchalloc::onAllocation.load(std::memory_order_relaxed)) hook();
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    benchalloc::allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void (*hook)() = benchalloc::onAllocation.load(std::memory_order_relaxed)) hook();
    return std::malloc(size == 0 ? 1 : size);
}
void *operator new[](size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
void operator delete(void *p) noexcept { benchalloc::freeMemory(p); }
void operator delete[](void *p) noexcept { benchalloc::freeMemory(p); }
void operator delete(void *p, size_t) noexcept { benchalloc::freeMemory(p); }
void operator delete[](void *p, size_t) noexcept { benchalloc::freeMemory(p); }
// What a nothrow new expression calls when the constructor throws: without
// these the compiler pairs the library's with the replaced new and warns.
void operator delete(void *p, const std::nothrow_t &) noexcept { benchalloc::freeMemory(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { benchalloc::freeMemory(p); }
