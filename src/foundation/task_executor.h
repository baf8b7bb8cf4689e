#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tavrix_semaphore.h"
#include "platform/thread_start.h"

class DelayedTaskScheduler;

// Work whose state its submitter keeps in place (a group's queue of received
// datagrams): the executor's record carries only the pointer, so submitting
// it allocates nothing. The executor calls runQueuedWork once on its worker,
// or dropQueuedWork once when the record is refused, cancelled or discarded
// unrun (on the refusing or discarding thread, never under the queue lock).
class IQueuedWork {
public:
    virtual void runQueuedWork() = 0;
    virtual void dropQueuedWork() = 0;

protected:
    ~IQueuedWork() = default;
};

// A named worker thread with a normal and a low-priority queue of named tasks.
// Owners serialise their work by submitting tasks; threads that receive data
// (sockets, timers, devices) only submit. Every public operation may be
// called from any thread, except where a comment says otherwise.
//
// Task and operation names must have static lifetime: the executor keeps only
// the pointer (unless collectNamedTaskCounts is set, which copies them).
// submitDelayed is the exception: it copies the name, and the copy lives with
// the task until the task is over.
//
// An optional watchdog thread probes the worker at an interval and reports a
// hang (and by default ends the process) when a probe waits too long in the
// queue. A probe the queue refuses (stopped, or not accepting tasks), or
// removes unrun, is no hang: it says nothing about the worker.
class TaskExecutor {
public:
    // Submission flag bits.
    static constexpr int32_t kFlagLowPriority = 1;  // use the low-priority queue
    static constexpr int32_t kFlagBounded = 2;      // refuse when the queue holds maxQueueDepth tasks
    static constexpr int32_t kFlagFront = 4;        // insert at the front of the queue

    static constexpr uint64_t kDefaultMaxQueueDepth = 512;
    static constexpr uint32_t kDefaultLowPriorityInterval = 50;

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

    // The watchdog's settings. Owners copy them from their configuration
    // record (ConfigurationObjects::WatchdogSettings has the same fields and
    // defaults).
    struct WatchdogSettings {
        bool enabled = true;
        int32_t intervalMs = 5000;
        // How long a probe may wait before the worker counts as hung.
        int32_t hangDetectionMs = 2000;
        // End the process (platformAbort) 2 s after a hang report.
        bool abortOnHang = true;
        // Not applied by startWatchdog: owners pass it to
        // setSlowExecutionThresholdMs whether or not they start the watchdog.
        int32_t slowExecutionThresholdMs = 100;
    };
    // Detection times below this are raised to it; the interval is then kept
    // above twice the detection time.
    static constexpr int32_t kMinHangDetectionMs = 2000;
    // Pause between a hang report and the abort (or the next interval).
    static constexpr int32_t kHangReportPauseMs = 2000;
    // Name of the watchdog's probe task.
    static constexpr const char *kWatchdogProbeName = "watchdogThread";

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

    // Starts the worker in `threadClass` (whatever class the starting thread
    // has) and returns once it runs; true, doing nothing, while running.
    // False when the system gives no thread (the executor stays stopped and
    // refuses tasks): logged here, the caller fails what needed the queue.
    // A delayed-task thread the executor starts later takes the same class:
    // it hands its tasks to this worker.
    bool start(ThreadClass threadClass);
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
    // submit for work kept by its submitter; false (after dropQueuedWork)
    // where submit would be false.
    bool submitWork(const char *name, IQueuedWork *work, int32_t flags = 0, void *owner = nullptr,
                    int32_t statsSlot = -1);
    // Runs fn on the worker and returns once it has run: true only when it
    // ran. false when stopped, not accepting, a bounded queue lacks room for
    // two records, or the task was cancelled or discarded before it ran.
    // Must not be called from the executor's own worker.
    bool submitAndWait(const char *name, std::function<void()> fn, int32_t flags = 0, void *owner = nullptr,
                       int32_t statsSlot = -1);
    // Submits the task with submit after delayMs; the name is copied (null
    // gives an empty text). false when the executor is not running (no
    // failure counted), or when the system gives no thread for the first
    // delayed task's timer (a failure counted). While not accepting tasks: true and nothing is
    // scheduled. A refusal at due time (stopped, full bounded queue) counts a
    // failure like any submit. Tasks still pending at stop never run.
    bool submitDelayed(const char *name, uint64_t delayMs, std::function<void()> fn, int32_t flags = 0,
                       void *owner = nullptr, int32_t statsSlot = -1);
    // Removes every queued task of owner without running it. A task that is
    // executing is not affected.
    void cancelPendingFor(void *owner);
    void discardPendingTasks();
    // While false, submissions report success and are dropped.
    void setAcceptingTasks(bool accepting);
    bool isAcceptingTasks();
    // Tasks lasting at least this many milliseconds are reported; 0 = off.
    void setSlowExecutionThresholdMs(uint64_t thresholdMs);
    // After working through tasks for this long without running dry, the
    // worker yields its core (sched_yield) between two tasks; 0 = never.
    // For a worker in a fixed-priority real-time class, where a ready thread
    // of the same priority waits for the running one to block or yield: the
    // threads that hand it work (a socket reader) then get to run while it
    // is behind, instead of waiting until it has worked off all it holds.
    // A yield with nobody waiting costs one system call.
    void setYieldAfterMs(uint32_t ms);
    // The yields made so far.
    uint64_t yieldCount() const { return yields_.load(std::memory_order_relaxed); }

    Statistics getStatistics();
    std::map<std::string, uint64_t> getNamedTaskCounts();
    // No task running and both queues empty.
    bool isIdle();
    // The name of the task executing now, or an empty text.
    std::string getCurrentTaskName();

    // Starts the watchdog thread with a copy of settings (null keeps the
    // current ones), corrected as needed with a warning; does nothing while it
    // runs. The copy is enabled afterwards whatever settings said: owners
    // decide themselves whether to start it. False, logged, when the system
    // gives no thread for it: the queue then runs unwatched.
    bool startWatchdog(const WatchdogSettings *settings = nullptr);
    // Disables and ends the watchdog thread. Not from the watchdog thread.
    void stopWatchdog();
    // While false a running watchdog sends no probes and warns once per interval.
    void setWatchdogEnabled(bool enabled);
    WatchdogSettings getWatchdogSettings();
    bool isWatchdogRunning() const { return watchdogRunning_.load(); }
    // From the task running on the worker: the watchdog waits `ms` longer
    // for a probe queued behind it than its detection time, for work whose
    // size the task knows before it begins (a relay link decoding the CA
    // certificates a document gave it). Adds to what the task allowed
    // itself before; ends with the task, so a task that then hangs is still
    // caught, only later. Ignored from any other thread.
    void allowRunningTaskMs(int64_t ms);
    // What the running task has allowed itself so far; 0 between tasks.
    int64_t runningTaskAllowanceMs() const { return runningTaskAllowanceMs_.load(); }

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
        // Set when the executor owns the name text (delayed submissions):
        // name points into it, so it stays with the record.
        std::unique_ptr<std::string> ownedName;
        // Set instead of callable by submitWork.
        IQueuedWork *work = nullptr;
    };

    // A double-ended queue of records held by value in a ring of slots, so
    // that steady traffic allocates nothing: slots are reused, and the ring
    // only grows (doubling) when a burst outgrows it. Not synchronised.
    class RecordRing {
    public:
        size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        void pushBack(TaskRecord &&record);
        void pushFront(TaskRecord &&record);
        // Moves the front record into out.
        void popFront(TaskRecord &out);
        // Moves every record that matches (all when matchAll) to out, keeping
        // the order of the others.
        void extract(bool matchAll, void *owner, std::vector<TaskRecord> &out);
        // Gives back the slots of a burst once the ring is empty and has not
        // grown for a while, so that repeated bursts do not regrow it each time.
        void trim();
        // Gives back every slot; the ring must be empty.
        void release();

    private:
        TaskRecord &at(size_t index) { return slots_[(head_ + index) & (slots_.size() - 1)]; }
        void grow();

        std::vector<TaskRecord> slots_;  // size 0 or a power of two
        size_t head_ = 0;
        size_t count_ = 0;
        int64_t lastGrowthMs_ = 0;
    };

    // Slots a ring keeps while empty; those of a burst are given back once
    // the ring has not grown for kTrimAfterMs.
    static constexpr size_t kRetainedSlots = 128;
    static constexpr int64_t kTrimAfterMs = 2000;

    void workerMain();
    // submit's body for a filled record.
    bool enqueue(TaskRecord &&record, int32_t flags);
    void watchdogMain();
    void reportHang();
    // Caller holds queueMutex_.
    RecordRing &queueFor(int32_t flags) { return (flags & kFlagLowPriority) != 0 ? lowPriorityQueue_ : normalQueue_; }
    uint64_t &failureCounterFor(int32_t flags);
    void countName(const char *name);
    // Caller holds queueMutex_; true when the caller must notify workerWakeup_ after unlocking.
    bool claimWakeUp();
    // Removes matching records (all when matchAll) and releases their waiters.
    void removePending(bool matchAll, void *owner);

    // The watchdog's probe. Its record carries only this object, so the
    // watchdog learns either fate: the worker ran it (watchdogProbeDone_),
    // or it was refused, cancelled or discarded unrun
    // (watchdogProbeDropped_). A probe still queued from an earlier interval
    // may settle a later one's, which holds either way: a run shows the
    // worker takes work, and whatever removes one queued probe removes them
    // all (they share the null owner).
    class WatchdogProbe final : public IQueuedWork {
    public:
        explicit WatchdogProbe(TaskExecutor &executor) : executor_(executor) {}
        void runQueuedWork() override { executor_.watchdogProbeDone_.store(true); }
        void dropQueuedWork() override { executor_.watchdogProbeDropped_.store(true); }

    private:
        TaskExecutor &executor_;
    };

    // Watchdog state, shared with the watchdog thread once it exists: the
    // worker sets watchdogProbeDone_ when it runs a probe, and whoever drops
    // one sets watchdogProbeDropped_; stop ends the watchdog before it
    // discards the queues.
    // watchdogControlMutex_ serialises start and stop, and guards
    // watchdogSettings_, which the watchdog thread only reads while it runs.
    std::mutex watchdogControlMutex_;
    WatchdogSettings watchdogSettings_;
    std::atomic<bool> watchdogEnabled_{true};
    std::atomic<bool> watchdogRunning_{false};
    std::atomic<bool> watchdogProbeDone_{false};
    std::atomic<bool> watchdogProbeDropped_{false};
    WatchdogProbe watchdogProbe_{*this};
    std::thread watchdogThread_;
    TavrixSemaphore watchdogWakeup_;

    // Fields are grouped by who writes them, so that submitters and the
    // worker do not keep stealing each other's cache lines.

    // Read by submitters on every submission; written rarely.
    std::atomic<bool> running_{false};
    bool acceptingTasks_ = true;
    bool collectNamedTaskCounts_ = false;
    uint64_t maxQueueDepth_ = kDefaultMaxQueueDepth;
    std::string name_;
    ClockNs clock_;
    uint32_t lowPriorityInterval_ = kDefaultLowPriorityInterval;
    ThreadClass threadClass_ = ThreadClass::normal;
    uint64_t slowExecutionThresholdMs_ = 0;
    std::atomic<int64_t> yieldAfterNs_{0};
    // What the running task allowed itself (allowRunningTaskMs); 0 between
    // tasks.
    std::atomic<int64_t> runningTaskAllowanceMs_{0};
    std::atomic<uint64_t> yields_{0};

    // Shared by submitters and the worker: the lock and what it guards.
    alignas(64) std::mutex queueMutex_;
    RecordRing normalQueue_;
    RecordRing lowPriorityQueue_;
    // The worker sleeps on this with queueMutex_, so that it wakes holding the
    // queues. Submitters signal it only while workerWaiting_ is set, after
    // unlocking: one wake-up serves any number of submissions.
    bool workerWaiting_ = false;
    std::condition_variable workerWakeup_;
    std::map<std::string, uint64_t> namedTaskCounts_;
    // Created by the first accepted submitDelayed; destroyed by stop.
    std::unique_ptr<DelayedTaskScheduler> delayedTaskScheduler_;

    // Written by the worker (under queueMutex_), read by statistics readers.
    alignas(64) Statistics statistics_;
    uint64_t totalExecNanos_ = 0;
    bool taskActive_ = false;
    // The worker's copy of the record executing now.
    const TaskRecord *currentTask_ = nullptr;

    alignas(64) std::thread workerThread_;
    TavrixSemaphore workerStarted_;
    TavrixSemaphore workerStopped_;

    std::mutex operationsMutex_;
    std::deque<const char *> operations_;
};
