#include "foundation/timer_manager.h"

#include <algorithm>

#include "foundation/i_logger.h"
#include "foundation/system_monotonic_clock.h"
#include "platform/thread_start.h"

namespace {
// The sleep with no timer at all; setTimer wakes the thread earlier.
constexpr uint64_t kIdleWaitMs = 600000;
}  // namespace

TimerManager::TimerManager(IMonotonicClock *clock)
    : clock_(clock != nullptr ? clock : &SystemMonotonicClock::instance()) {}

TimerManager::~TimerManager() { stop(); }

uint64_t TimerManager::nowMs() { return static_cast<uint64_t>(clock_->nowMs()); }

bool TimerManager::start(ThreadClass threadClass) {
    if (running_.load()) {
        return true;
    }
    running_.store(true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timers_.clear();
        byDue_.clear();
        nextWaitMs_ = computeNextWaitMsLocked();
    }
    std::string why;
    if (!startThread(thread_, threadClass, "timerManager", [this] { threadMain(); }, &why)) {
        running_.store(false);
        ILogger *log = processLog();
        if (log != nullptr) log->error("TM", "cannot start the timer thread (%s)", why.c_str());
        return false;
    }
    return true;
}

void TimerManager::stop() {
    if (running_.exchange(false)) {
        wakeup_.notify();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.clear();
    byDue_.clear();
    retiredTimers_.clear();
    pendingCalls_.clear();
}

uint64_t TimerManager::setTimer(Callback callback, void *context, uint64_t intervalMs, bool repeat) {
    if (callback == nullptr) {
        return 0;
    }
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = ++lastTimerId_;
        auto record = std::make_unique<TimerRecord>();
        record->id = id;
        record->callback = callback;
        record->context = context;
        record->intervalMs = intervalMs;
        record->dueMs = nowMs() + intervalMs;
        record->repeat = repeat;
        byDue_.emplace(record->dueMs, id);
        timers_[id] = std::move(record);
        nextWaitMs_ = computeNextWaitMsLocked();
    }
    wakeup_.notify();
    return id;
}

void TimerManager::cancelTimer(uint64_t id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = timers_.find(id);
        if (it != timers_.end()) {
            byDue_.erase(std::make_pair(it->second->dueMs, id));
            it->second->cancelled = true;
            retiredTimers_.push_back(std::move(it->second));
            timers_.erase(it);
        } else {
            for (TimerRecord *pending : pendingCalls_) {
                if (pending->id == id) {
                    pending->cancelled = true;
                }
            }
        }
        nextWaitMs_ = computeNextWaitMsLocked();
    }
    wakeup_.notify();
}

uint64_t TimerManager::nextWaitMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return nextWaitMs_;
}

uint64_t TimerManager::computeNextWaitMsLocked() {
    if (timers_.empty()) {
        return kIdleWaitMs;
    }
    const uint64_t now = nowMs();
    // The nearest timer not yet due (one due now counts); timers already due
    // wait for the pass that calls them.
    const auto nearest = byDue_.lower_bound(std::make_pair(now, uint64_t{0}));
    if (nearest == byDue_.end()) {
        return 0;
    }
    // Closing in on the deadline in quarter steps keeps a single coarse
    // sleep from overshooting it.
    return std::max<uint64_t>((nearest->first - now) / 4, 1);
}

void TimerManager::threadMain() {
    std::vector<TimerRecord *> due;
    std::vector<std::unique_ptr<TimerRecord>> firedOneShots;
    std::vector<std::unique_ptr<TimerRecord>> toFree;
    while (running_.load()) {
        uint64_t waitMs;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waitMs = nextWaitMs_;
        }
        // The wait never exceeds kIdleWaitMs, well inside the int32 range.
        wakeup_.waitFor(static_cast<int32_t>(waitMs));
        if (!running_.load()) {
            break;
        }

        due.clear();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const uint64_t now = nowMs();
            for (auto at = byDue_.begin(); at != byDue_.end() && at->first <= now;) {
                auto it = timers_.find(at->second);
                TimerRecord *record = it->second.get();
                due.push_back(record);
                if (!record->repeat) {
                    // Out of the table before its call, so a cancel from
                    // its own callback finds nothing to do.
                    firedOneShots.push_back(std::move(it->second));
                    timers_.erase(it);
                    at = byDue_.erase(at);
                } else {
                    ++at;
                }
            }
            // Called in the order they were set, as when every timer was
            // looked at by number.
            std::sort(due.begin(), due.end(),
                      [](const TimerRecord *a, const TimerRecord *b) { return a->id < b->id; });
            nextWaitMs_ = computeNextWaitMsLocked();
            // No pointer into a retired record survives from the last pass.
            toFree.swap(retiredTimers_);
            pendingCalls_ = due;
        }
        toFree.clear();

        for (TimerRecord *record : due) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                pendingCalls_.erase(std::find(pendingCalls_.begin(), pendingCalls_.end(), record));
                if (record->cancelled) {
                    continue;
                }
            }
            record->callback(record->id, record->context);
            if (record->repeat) {
                std::lock_guard<std::mutex> lock(mutex_);
                // A timer cancelled meanwhile has left the index already.
                if (!record->cancelled) byDue_.erase(std::make_pair(record->dueMs, record->id));
                record->dueMs = nowMs() + record->intervalMs;
                if (!record->cancelled) byDue_.emplace(record->dueMs, record->id);
            }
        }
        firedOneShots.clear();

        if (!due.empty()) {
            // The re-armed timers were left out when the sleep was computed
            // above; without this the thread could sleep past them.
            std::lock_guard<std::mutex> lock(mutex_);
            nextWaitMs_ = computeNextWaitMsLocked();
        }
    }
}
