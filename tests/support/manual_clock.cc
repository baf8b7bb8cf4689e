/*
 * Records each sleep's deadline, then jumps the clock there without blocking.
 */
#include "support/manual_clock.h"

void ManualClock::sleepUntilNs(int64_t deadlineNs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sleepDeadlines_.push_back(deadlineNs);
    }
    int64_t now = nowNs_.load();
    // A failed exchange reloads now, so a concurrent advance past the deadline is never undone.
    while (now < deadlineNs && !nowNs_.compare_exchange_weak(now, deadlineNs)) {
    }
}

std::vector<int64_t> ManualClock::sleepDeadlines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleepDeadlines_;
}
