#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class TaskExecutor;

// Gives one long operation on a queue more time than the queue's hang
// detection allows, for at most budgetMs: the queue's watchdog pauses while
// the object lives and resumes by itself once the budget is spent, so that a
// real hang is still caught, only later. Does nothing when the watchdog is
// not running or already paused. Construct and destroy on the queue's worker.
class WatchdogBudget {
public:
    WatchdogBudget(TaskExecutor &queue, int64_t budgetMs);
    ~WatchdogBudget();
    WatchdogBudget(const WatchdogBudget &) = delete;
    WatchdogBudget &operator=(const WatchdogBudget &) = delete;

private:
    TaskExecutor &queue_;
    bool paused_ = false;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    // Resumes the watchdog when the budget runs out first.
    std::thread resumer_;
};
