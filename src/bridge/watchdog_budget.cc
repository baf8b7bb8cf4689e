/*
 * Switches a queue's hang detection off for one operation and starts a thread that waits for
 * either the end of that operation or the end of the budget. The destructor and the thread share
 * done_ under mutex_.
 */
#include "bridge/watchdog_budget.h"

#include <chrono>

#include "foundation/task_executor.h"
#include "foundation/i_logger.h"
#include "platform/thread_start.h"

WatchdogBudget::WatchdogBudget(TaskExecutor &queue, int64_t budgetMs) : queue_(queue) {
    if (!queue_.isWatchdogRunning() || !queue_.getWatchdogSettings().enabled) {
        return;
    }
    queue_.setWatchdogEnabled(false);
    paused_ = true;
    std::string why;
    if (!startThread(resumer_, ThreadClass::normal, "", [this, budgetMs] {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate absorbs spurious wakeups and an end signalled before the wait began;
            // false means the budget ran out first.
            if (!finished_.wait_for(lock, std::chrono::milliseconds(budgetMs), [this] { return done_; })) {
                queue_.setWatchdogEnabled(true);
            }
        }, &why, "watchdogBudget")) {
        // Nothing would resume the detection: it stays on, and a long
        // operation may be reported as a hang rather than a hang missed.
        queue_.setWatchdogEnabled(true);
        // Makes the destructor return early, as there is no thread to join.
        paused_ = false;
        if (ILogger *log = processLog()) log->error("WatchdogBudget", "cannot pause hang detection (%s)", why.c_str());
    }
}

WatchdogBudget::~WatchdogBudget() {
    if (!paused_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    finished_.notify_all();
    // The thread uses this object's members, so it must have ended before they are destroyed.
    resumer_.join();
    queue_.setWatchdogEnabled(true);
}
