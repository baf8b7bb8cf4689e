#include "foundation/delayed_task_scheduler.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "foundation/utils_time.h"
#include "foundation/i_logger.h"
#include "platform/platform.h"

namespace {

constexpr int64_t kMaxWaitNs = 3600LL * 1000000000LL;

// Orders the entry vector as a min-heap on the deadline; entries with equal
// deadlines have no defined order among themselves.
template <typename E>
bool laterDeadline(const E &a, const E &b) {
    return a.deadlineNs > b.deadlineNs;
}

}  // namespace

DelayedTaskScheduler::DelayedTaskScheduler(const char *name, ThreadClass threadClass)
    : name_(name != nullptr ? name : "") {
    // Started last, once every field it reads exists.
    std::string why;
    if (!startThread(thread_, threadClass, name_, [this] { threadMain(); }, &why)) {
        ILogger *log = processLog();
        if (log != nullptr && log->isLoggable(kLogError)) {
            log->error("DTS", "cannot start the delayed tasks of '%s' (%s)", name_.c_str(), why.c_str());
        }
    }
}

DelayedTaskScheduler::~DelayedTaskScheduler() {
    {
        // Every pending entry becomes due at once, marked cancelled.
        std::lock_guard<std::mutex> lock(heapMutex_);
        for (Entry &entry : entries_) {
            if (entry.sequence != 0) {
                entry.deadlineNs = 0;
                entry.sequence = 0;
            }
        }
    }
    signal();
    // Due after the cancelled entries (their deadline is 0), so the thread
    // calls all of them before it sees the stop.
    schedule(0, [this](bool) { stopRequested_ = true; });
    if (thread_.joinable()) {
        thread_.join();
    }
    entries_.clear();
}

void DelayedTaskScheduler::signal() {
    {
        std::lock_guard<std::mutex> lock(signalMutex_);
        pendingSignals_ += 1;
    }
    signalCondition_.notify_one();
}

uint64_t DelayedTaskScheduler::schedule(uint64_t delayMs, Callback callback) {
    // Computed before any lock, so lock waits do not shift the deadline.
    int64_t nowNs = Utils::steadyNowNs();
    // A delay beyond the clock's range (centuries) saturates instead of wrapping.
    const uint64_t maxDelayMs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - nowNs) / 1000000ULL;
    int64_t deadlineNs = delayMs >= maxDelayMs ? std::numeric_limits<int64_t>::max()
                                               : nowNs + static_cast<int64_t>(delayMs) * 1000000LL;
    uint64_t sequence;
    {
        std::lock_guard<std::mutex> lock(heapMutex_);
        sequence = ++lastSequence_;
        entries_.push_back(Entry{deadlineNs, sequence, std::move(callback)});
        std::push_heap(entries_.begin(), entries_.end(), laterDeadline<Entry>);
    }
    signal();
    return sequence;
}

size_t DelayedTaskScheduler::pendingCount() {
    std::lock_guard<std::mutex> lock(heapMutex_);
    return entries_.size();
}

void DelayedTaskScheduler::threadMain() {
    while (!stopRequested_) {
        bool haveDeadline = false;
        int64_t deadlineNs = 0;
        {
            std::lock_guard<std::mutex> lock(heapMutex_);
            while (!entries_.empty() && !entries_.front().callback) {
                std::pop_heap(entries_.begin(), entries_.end(), laterDeadline<Entry>);
                entries_.pop_back();
            }
            if (!entries_.empty()) {
                haveDeadline = true;
                deadlineNs = entries_.front().deadlineNs;
            }
        }

        {
            std::unique_lock<std::mutex> lock(signalMutex_);
            if (!haveDeadline) {
                signalCondition_.wait(lock, [this] { return pendingSignals_ > 0; });
            } else if (pendingSignals_ == 0) {
                int64_t remainingNs = deadlineNs - Utils::steadyNowNs();
                // One wait covers at most an hour, so that the clock's sum in
                // the wait cannot overflow; the loop simply looks again.
                remainingNs = std::min<int64_t>(remainingNs, kMaxWaitNs);
                if (remainingNs > 0) {
                    signalCondition_.wait_for(lock, std::chrono::nanoseconds(remainingNs),
                                              [this] { return pendingSignals_ > 0; });
                }
            }
            if (pendingSignals_ > 0) {
                pendingSignals_ -= 1;
            }
        }

        std::unique_lock<std::mutex> lock(heapMutex_);
        while (!entries_.empty() && entries_.front().deadlineNs <= Utils::steadyNowNs()) {
            std::pop_heap(entries_.begin(), entries_.end(), laterDeadline<Entry>);
            Entry due = std::move(entries_.back());
            entries_.pop_back();
            lock.unlock();
            if (due.callback) {
                due.callback(due.sequence == 0);
            }
            // Whatever the callback captured goes here, outside the lock.
            due.callback = nullptr;
            lock.lock();
        }
    }
}
