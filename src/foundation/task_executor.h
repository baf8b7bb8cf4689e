#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tavrix_semaphore.h"

// A named worker thread with a normal and a low-priority queue of named tasks.
// Owners serialise their work by submitting tasks; threads that receive data
// (sockets, timers, devices) only submit. Every public operation may be
// called from any thread, except where a comment says otherwise.
//
// Task and operation names must have static lifetime: the executor keeps only
// the pointer (unless collectNamedTaskCounts is set, which copies them).
class TaskExecutor {
public:
    // Submission flag bits.
    static constexpr int32_t kFlagLowPriority = 1;  // use the low-priority queue
    static constexpr int32_t kFlagBounded = 2;      // refuse when the queue holds maxQueueDepth tasks
    static constexpr int32_t kFlagFront = 4;        // insert at the front of the queue

    static constexpr uint64_t kDefaultMaxQueueDepth = 512;
    static constexpr uint32_t kDefaultLowPriorityInterval = 50;
    // threadPriorityMode that runs the worker at time-critical priority.
    static constexpr int32_t kPriorityTimeCritical = 3;

    // The names are the keys of the daemon's status report.
    struct Statistics {
        uint64_t lowPriorityQueueDepth = 0;
        uint64_t lowPriorityQueueMaxDepth = 0;
        uint64_t normalPriorityQueueDepth = 0;
        uint64_t normalPriorityQueueMaxDepth = 0;
        uint64_t wakeUps = 0;
        uint64_t spuriousWakeups = 0;
        uint64_t lowPriorityQueueFailures = 0;
        uint64_t normalPriorityQueueFailures = 0;
        uint64_t count = 0;
        uint64_t minExecNanos = 0;
        uint64_t maxExecNanos = 0;
        uint64_t avgExecNanos = 0;
    };

    // Monotonic nanosecond clock used to time tasks; replaceable for tests.
    using ClockNs = int64_t (*)();

    TaskExecutor();
    TaskExecutor(const TaskExecutor &) = delete;
    TaskExecutor &operator=(const TaskExecutor &) = delete;
    virtual ~TaskExecutor();

    // Settings owners make before start.
    void setName(const std::string &name);
    const std::string &getName() const { return name_; }
    void setMaxQueueDepth(uint64_t depth);  // 0 = no limit
    uint64_t getMaxQueueDepth() const { return maxQueueDepth_; }
    void setCollectNamedTaskCounts(bool collect);
    void setLowPriorityInterval(uint32_t interval);
    void setClock(ClockNs clock);  // null restores Utils::steadyNowNs

    // Starts the worker and returns once it runs; does nothing while running.
    // threadPriorityMode kPriorityTimeCritical asks for time-critical priority.
    void start(int32_t threadPriorityMode = 0);
    // Stops the worker; queued tasks are destroyed without running, and
    // submitAndWait callers still waiting are released. Idempotent. Must not
    // be called from the executor's own worker.
    void stop();
    bool isRunning() const { return running_.load(std::memory_order_acquire); }

    // false when the executor is stopped or a bounded submission finds the
    // queue full (both counted as failures). true while not accepting tasks,
    // although the task is dropped.
    bool submit(const char *name, std::function<void()> fn, int32_t flags = 0, void *owner = nullptr,
                int32_t statsSlot = -1);
    // Runs fn on the worker and returns once it has run: true only when it
    // ran. false when stopped, not accepting, a bounded queue lacks room for
    // two records, or the task was cancelled or discarded before it ran.
    // Must not be called from the executor's own worker.
    bool submitAndWait(const char *name, std::function<void()> fn, int32_t flags = 0, void *owner = nullptr,
                       int32_t statsSlot = -1);
    // Removes every queued task of owner without running it. A task that is
    // executing is not affected.
    void cancelPendingFor(void *owner);
    void discardPendingTasks();
    // While false, submissions report success and are dropped.
    void setAcceptingTasks(bool accepting);
    bool isAcceptingTasks();
    // Tasks lasting at least this many milliseconds are reported; 0 = off.
    void setSlowExecutionThresholdMs(uint64_t thresholdMs);

    Statistics getStatistics();
    std::map<std::string, uint64_t> getNamedTaskCounts();
    // No task running and both queues empty.
    bool isIdle();
    // The name of the task executing now, or an empty text.
    std::string getCurrentTaskName();

    // The operation stack, for hang reports of long steps.
    void pushOperation(const char *operationName);
    void popOperation();
    // The stack, top first.
    std::vector<const char *> getOperations();

    // The executor whose worker is the calling thread, or null.
    static TaskExecutor *currentExecutor();

private:
    struct TaskRecord {
        std::function<void()> callable;
        void *owner = nullptr;
        // Set only on the companion record of submitAndWait.
        TavrixSemaphore *completionSemaphore = nullptr;
        const char *name = nullptr;
        int32_t statsSlot = -1;
    };
    using RecordQueue = std::deque<TaskRecord *>;

    static constexpr size_t kMaxFreeRecords = 100;

    void workerMain();
    // Caller holds queueMutex_.
    TaskRecord *takeRecord();
    void recycleRecord(TaskRecord *record);
    RecordQueue &queueFor(int32_t flags) { return (flags & kFlagLowPriority) != 0 ? lowPriorityQueue_ : normalQueue_; }
    uint64_t &failureCounterFor(int32_t flags);
    void countName(const char *name);
    // Removes matching records (all when matchAll) and releases their waiters.
    void removePending(bool matchAll, void *owner);
    void stopWatchdog();

    int32_t threadPriorityMode_ = 0;

    // Watchdog state, shared with the watchdog thread once it exists: the
    // worker sets watchdogProbeDone_ when it runs a probe; stop ends the
    // watchdog first so that a stopped worker is never reported as hung.
    std::atomic<bool> watchdogRunning_{false};
    std::atomic<bool> watchdogProbeDone_{false};
    std::thread watchdogThread_;
    TavrixSemaphore watchdogWakeup_;

    std::atomic<bool> running_{false};
    std::mutex queueMutex_;
    Statistics statistics_;
    uint64_t totalExecNanos_ = 0;
    RecordQueue normalQueue_;
    RecordQueue lowPriorityQueue_;
    RecordQueue freeRecords_;
    std::thread workerThread_;
    TavrixSemaphore workerWakeup_;
    TavrixSemaphore workerStarted_;
    TavrixSemaphore workerStopped_;
    uint64_t maxQueueDepth_ = kDefaultMaxQueueDepth;
    std::string name_;
    bool acceptingTasks_ = true;
    bool taskActive_ = false;
    TaskRecord *currentTask_ = nullptr;
    bool collectNamedTaskCounts_ = false;
    std::map<std::string, uint64_t> namedTaskCounts_;
    uint32_t lowPriorityInterval_ = kDefaultLowPriorityInterval;
    uint64_t slowExecutionThresholdMs_ = 0;
    ClockNs clock_;

    std::mutex operationsMutex_;
    std::deque<const char *> operations_;
};
