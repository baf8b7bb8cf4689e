#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_start.h"

// A timer thread that calls each scheduled callback once its delay has passed,
// earliest deadline first. An executor owns one (created on its first delayed
// submission) and hands every due entry to its queues from the callback.
//
// Callbacks run on the scheduler's thread, one at a time, never under the
// scheduler's locks. Destroying the scheduler calls every entry still pending
// once with cancelled = true, then ends the thread; it must not happen on the
// scheduler's own thread.
class DelayedTaskScheduler {
public:
    // cancelled is true when the scheduler is being destroyed before the entry
    // was due.
    using Callback = std::function<void(bool cancelled)>;

    // name: the owner's name, given to the scheduler's thread; threadClass:
    // the owner's, whose queue the due callbacks feed. When the system gives
    // no thread, isRunning() is false and nothing scheduled is ever called
    // (only destroyed).
    DelayedTaskScheduler(const char *name, ThreadClass threadClass);
    DelayedTaskScheduler(const DelayedTaskScheduler &) = delete;
    DelayedTaskScheduler &operator=(const DelayedTaskScheduler &) = delete;
    ~DelayedTaskScheduler();

    // Calls callback delayMs from now (monotonic clock). Returns the entry's
    // sequence number, starting at 1. Any thread except the scheduler's own
    // may call it while the object lives; the scheduler's own callbacks may too.
    uint64_t schedule(uint64_t delayMs, Callback callback);

    bool isRunning() const { return thread_.joinable(); }

    // Entries waiting, for tests and diagnostics.
    size_t pendingCount();

private:
    struct Entry {
        int64_t deadlineNs = 0;
        // 0 marks an entry cancelled by the destructor.
        uint64_t sequence = 0;
        Callback callback;
    };

    void threadMain();
    // Adds one wake-up to the counting signal and wakes the thread.
    void signal();

    // Guards pendingSignals_. Never held together with heapMutex_.
    std::mutex signalMutex_;
    std::condition_variable signalCondition_;
    int32_t pendingSignals_ = 0;
    std::thread thread_;
    // Only the scheduler thread touches it (the stop entry's callback sets it).
    bool stopRequested_ = false;
    uint64_t lastSequence_ = 0;
    std::string name_;
    // Guards entries_, a min-heap on deadlineNs.
    std::mutex heapMutex_;
    std::vector<Entry> entries_;
};
