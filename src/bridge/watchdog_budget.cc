#include "bridge/watchdog_budget.h"

#include <chrono>

#include "foundation/task_executor.h"
#include "platform/platform.h"

WatchdogBudget::WatchdogBudget(TaskExecutor &queue, int64_t budgetMs) : queue_(queue) {
    if (!queue_.isWatchdogRunning() || !queue_.getWatchdogSettings().enabled) {
        return;
    }
    queue_.setWatchdogEnabled(false);
    paused_ = true;
    resumer_ = std::thread([this, budgetMs] {
        Utils::setCurrentThreadNormalPriority();
        std::unique_lock<std::mutex> lock(mutex_);
        if (!finished_.wait_for(lock, std::chrono::milliseconds(budgetMs), [this] { return done_; })) {
            queue_.setWatchdogEnabled(true);
        }
    });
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
    resumer_.join();
    queue_.setWatchdogEnabled(true);
}
