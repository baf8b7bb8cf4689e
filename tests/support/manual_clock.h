#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/i_monotonic_clock.h"

// A monotonic clock that only moves when told to. A sleep moves the clock to
// its deadline at once and is recorded, so a timer's whole schedule can be
// checked without waiting. Thread-safe.
class ManualClock : public IMonotonicClock {
public:
    explicit ManualClock(int64_t startNs = 1000000000000LL) : nowNs_(startNs) {}

    int64_t nowNs() override { return nowNs_.load(); }
    void sleepUntilNs(int64_t deadlineNs) override;

    void advanceNs(int64_t ns) { nowNs_.fetch_add(ns); }
    void advanceMs(int64_t ms) { advanceNs(ms * 1000000); }
    // The deadlines given to sleepUntilNs, in order.
    std::vector<int64_t> sleepDeadlines();

private:
    std::atomic<int64_t> nowNs_;
    std::mutex mutex_;
    std::vector<int64_t> sleepDeadlines_;
};
