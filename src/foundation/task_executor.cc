#include "foundation/task_executor.h"

#include <cinttypes>

#include "foundation/i_logger.h"
#include "foundation/utils_time.h"
#include "platform/platform.h"

namespace {

thread_local TaskExecutor *tlsCurrentExecutor = nullptr;

const char *const kUnnamedTask = "?";

}  // namespace

TaskExecutor::TaskExecutor() : clock_(&Utils::steadyNowNs) {}

TaskExecutor::~TaskExecutor() {
    stop();
}

TaskExecutor *TaskExecutor::currentExecutor() { return tlsCurrentExecutor; }

void TaskExecutor::setName(const std::string &name) { name_ = name; }

void TaskExecutor::setMaxQueueDepth(uint64_t depth) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    maxQueueDepth_ = depth;
}

void TaskExecutor::setCollectNamedTaskCounts(bool collect) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    collectNamedTaskCounts_ = collect;
}

void TaskExecutor::setLowPriorityInterval(uint32_t interval) { lowPriorityInterval_ = interval; }

void TaskExecutor::setClock(ClockNs clock) { clock_ = clock != nullptr ? clock : &Utils::steadyNowNs; }

void TaskExecutor::start(int32_t threadPriorityMode) {
    if (running_.load()) {
        return;
    }
    threadPriorityMode_ = threadPriorityMode;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        running_.store(true);
        taskActive_ = false;
        currentTask_ = nullptr;
        statistics_ = Statistics();
        totalExecNanos_ = 0;
        namedTaskCounts_.clear();
    }
    workerWakeup_.reset();
    workerStarted_.reset();
    workerStopped_.reset();
    workerThread_ = std::thread(&TaskExecutor::workerMain, this);
    workerStarted_.wait();
}

void TaskExecutor::stop() {
    stopWatchdog();
    if (running_.load() && workerThread_.joinable()) {
        running_.store(false);
        workerWakeup_.notify();
        workerStopped_.wait();
        workerThread_.join();
    }
    running_.store(false);
    discardPendingTasks();
    // A delayed-task scheduler, once this executor has one, is stopped after
    // the queues are emptied so that nothing it submits late is kept.
}

void TaskExecutor::stopWatchdog() {
    if (watchdogRunning_.exchange(false)) {
        watchdogWakeup_.notify();
        if (watchdogThread_.joinable()) {
            watchdogThread_.join();
        }
    }
}

uint64_t &TaskExecutor::failureCounterFor(int32_t flags) {
    return (flags & kFlagLowPriority) != 0 ? statistics_.lowPriorityQueueFailures
                                           : statistics_.normalPriorityQueueFailures;
}

TaskExecutor::TaskRecord *TaskExecutor::takeRecord() {
    if (!freeRecords_.empty()) {
        TaskRecord *record = freeRecords_.front();
        freeRecords_.pop_front();
        return record;
    }
    return new TaskRecord();
}

void TaskExecutor::recycleRecord(TaskRecord *record) {
    if (freeRecords_.size() < kMaxFreeRecords) {
        record->owner = nullptr;
        record->completionSemaphore = nullptr;
        // Most recently used first: it is the one most likely still in cache.
        freeRecords_.push_front(record);
    } else {
        delete record;
    }
}

void TaskExecutor::countName(const char *name) {
    if (collectNamedTaskCounts_) {
        ++namedTaskCounts_[name];
    }
}

bool TaskExecutor::submit(const char *name, std::function<void()> fn, int32_t flags, void *owner,
                          int32_t statsSlot) {
    if (name == nullptr) {
        name = kUnnamedTask;
    }
    std::unique_lock<std::mutex> lock(queueMutex_);
    if (!running_.load(std::memory_order_relaxed)) {
        ++failureCounterFor(flags);
        return false;
    }
    if (!acceptingTasks_) {
        return true;
    }
    RecordQueue &queue = queueFor(flags);
    if ((flags & kFlagBounded) != 0 && maxQueueDepth_ != 0 && queue.size() >= maxQueueDepth_) {
        ++failureCounterFor(flags);
        return false;
    }
    TaskRecord *record = takeRecord();
    record->callable = std::move(fn);
    record->owner = owner;
    record->completionSemaphore = nullptr;
    record->name = name;
    record->statsSlot = statsSlot;
    if ((flags & kFlagFront) != 0) {
        queue.push_front(record);
    } else {
        queue.push_back(record);
    }
    countName(name);
    lock.unlock();
    workerWakeup_.notify();
    return true;
}

bool TaskExecutor::submitAndWait(const char *name, std::function<void()> fn, int32_t flags, void *owner,
                                 int32_t statsSlot) {
    // The companion record is the completion signal; it runs right after fn
    // or is cancelled together with it (same owner). fn stays in this frame,
    // which outlives both records' use because this call waits.
    TavrixSemaphore done;
    bool ran = false;
    std::string companionName = std::string(name != nullptr ? name : "unknown") + ".submitAndWait";
    if (name == nullptr) {
        name = kUnnamedTask;
    }

    std::unique_lock<std::mutex> lock(queueMutex_);
    if (!running_.load(std::memory_order_relaxed)) {
        ++failureCounterFor(flags);
        return false;
    }
    if (!acceptingTasks_) {
        // Nothing will run, so the caller must not believe it did.
        return false;
    }
    RecordQueue &queue = queueFor(flags);
    if ((flags & kFlagBounded) != 0 && maxQueueDepth_ != 0 && queue.size() + 1 >= maxQueueDepth_) {
        ++failureCounterFor(flags);
        return false;
    }
    TaskRecord *work = takeRecord();
    work->callable = [&fn, &ran] {
        fn();
        ran = true;
    };
    work->owner = owner;
    work->completionSemaphore = nullptr;
    work->name = name;
    work->statsSlot = statsSlot;
    queue.push_back(work);
    countName(name);

    TaskRecord *companion = takeRecord();
    companion->callable = [&done] { done.notify(); };
    companion->owner = owner;
    companion->completionSemaphore = &done;
    companion->name = companionName.c_str();
    companion->statsSlot = statsSlot;
    queue.push_back(companion);
    countName(companion->name);
    lock.unlock();

    workerWakeup_.notify();
    done.wait();
    // The worker wrote `ran` before it ran the companion, and the semaphore's
    // mutex orders that write before this read.
    return ran;
}

void TaskExecutor::removePending(bool matchAll, void *owner) {
    std::vector<TaskRecord *> removed;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        for (RecordQueue *queue : {&normalQueue_, &lowPriorityQueue_}) {
            for (auto it = queue->begin(); it != queue->end();) {
                if (matchAll || (*it)->owner == owner) {
                    removed.push_back(*it);
                    it = queue->erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    if (removed.empty()) {
        return;
    }
    // Callables are destroyed outside the lock: their captures may submit or
    // log from their destructors. A companion is released only after its
    // partner's callable is gone, since that callable refers to the waiter's frame.
    std::vector<TavrixSemaphore *> waiters;
    for (TaskRecord *record : removed) {
        record->callable = nullptr;
        if (record->completionSemaphore != nullptr) {
            waiters.push_back(record->completionSemaphore);
        }
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        for (TaskRecord *record : removed) {
            recycleRecord(record);
        }
    }
    for (TavrixSemaphore *waiter : waiters) {
        waiter->notify();
    }
}

void TaskExecutor::cancelPendingFor(void *owner) { removePending(false, owner); }

void TaskExecutor::discardPendingTasks() {
    removePending(true, nullptr);
    RecordQueue spare;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        spare.swap(freeRecords_);
    }
    for (TaskRecord *record : spare) {
        delete record;
    }
}

void TaskExecutor::setAcceptingTasks(bool accepting) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    acceptingTasks_ = accepting;
}

bool TaskExecutor::isAcceptingTasks() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return acceptingTasks_;
}

void TaskExecutor::setSlowExecutionThresholdMs(uint64_t thresholdMs) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    slowExecutionThresholdMs_ = thresholdMs;
}

TaskExecutor::Statistics TaskExecutor::getStatistics() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return statistics_;
}

std::map<std::string, uint64_t> TaskExecutor::getNamedTaskCounts() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return namedTaskCounts_;
}

bool TaskExecutor::isIdle() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return !taskActive_ && normalQueue_.empty() && lowPriorityQueue_.empty();
}

std::string TaskExecutor::getCurrentTaskName() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return currentTask_ != nullptr ? std::string(currentTask_->name) : std::string();
}

void TaskExecutor::pushOperation(const char *operationName) {
    std::lock_guard<std::mutex> lock(operationsMutex_);
    operations_.push_front(operationName);
}

void TaskExecutor::popOperation() {
    std::lock_guard<std::mutex> lock(operationsMutex_);
    if (!operations_.empty()) {
        operations_.pop_front();
    }
}

std::vector<const char *> TaskExecutor::getOperations() {
    std::lock_guard<std::mutex> lock(operationsMutex_);
    return std::vector<const char *>(operations_.begin(), operations_.end());
}

void TaskExecutor::workerMain() {
    setCurrentThreadName(name_.c_str());
    if (threadPriorityMode_ == kPriorityTimeCritical) {
        // Best effort: without the privilege the worker runs at normal priority.
        Utils::setCurrentThreadTimeCritical();
    }
    tlsCurrentExecutor = this;
    workerStarted_.notify();

    uint32_t credit = lowPriorityInterval_;
    while (running_.load()) {
        workerWakeup_.wait();
        std::unique_lock<std::mutex> lock(queueMutex_);
        ++statistics_.wakeUps;
        bool firstLook = true;
        while (running_.load(std::memory_order_relaxed)) {
            statistics_.normalPriorityQueueDepth = normalQueue_.size();
            statistics_.lowPriorityQueueDepth = lowPriorityQueue_.size();
            if (statistics_.normalPriorityQueueDepth > statistics_.normalPriorityQueueMaxDepth) {
                statistics_.normalPriorityQueueMaxDepth = statistics_.normalPriorityQueueDepth;
            }
            if (statistics_.lowPriorityQueueDepth > statistics_.lowPriorityQueueMaxDepth) {
                statistics_.lowPriorityQueueMaxDepth = statistics_.lowPriorityQueueDepth;
            }

            TaskRecord *record = nullptr;
            if (!normalQueue_.empty() && (lowPriorityQueue_.empty() || credit > 0)) {
                record = normalQueue_.front();
                normalQueue_.pop_front();
                if (credit > 0) {
                    --credit;
                }
            } else if (!lowPriorityQueue_.empty()) {
                record = lowPriorityQueue_.front();
                lowPriorityQueue_.pop_front();
                credit = lowPriorityInterval_;
            } else {
                if (firstLook) {
                    ++statistics_.spuriousWakeups;
                }
                break;
            }
            firstLook = false;

            ++statistics_.count;
            currentTask_ = record;
            taskActive_ = true;
            // A companion's name lives in its waiter's frame, which is gone
            // once the companion has run: readers of the current task (and
            // the slow-task warning) get the worker's own copy.
            std::string companionName;
            if (record->completionSemaphore != nullptr) {
                companionName = record->name;
                record->name = companionName.c_str();
            }
            lock.unlock();

            int64_t begin = clock_();
            record->callable();
            int64_t end = clock_();
            // Release what the task captured now, not when the record is
            // reused, and never under the queue lock.
            record->callable = nullptr;
            uint64_t nanos = end > begin ? static_cast<uint64_t>(end - begin) : 0;

            lock.lock();
            taskActive_ = false;
            if (statistics_.minExecNanos == 0 || nanos < statistics_.minExecNanos) {
                statistics_.minExecNanos = nanos;
            }
            if (nanos > statistics_.maxExecNanos) {
                statistics_.maxExecNanos = nanos;
            }
            totalExecNanos_ += nanos;
            statistics_.avgExecNanos = totalExecNanos_ / statistics_.count;
            const char *taskName = record->name;
            recycleRecord(record);
            currentTask_ = nullptr;

            uint64_t threshold = slowExecutionThresholdMs_;
            uint64_t ms = nanos / 1000000;
            if (threshold != 0 && ms >= threshold) {
                // Logged without the queue lock: a host log hook may submit to
                // this very executor, and the logger's own executor logs through here.
                lock.unlock();
                ILogger *logger = processLog();
                if (logger != nullptr && logger->isLoggable(kLogWarning)) {
                    logger->warning("TE",
                                    "execution of '%s' for %" PRIu64 "ms exceeded slow execution threshold of %" PRIu64
                                    "ms by %" PRIu64 "ms",
                                    taskName, ms, threshold, ms - threshold);
                }
                lock.lock();
            }
        }
    }

    tlsCurrentExecutor = nullptr;
    workerStopped_.notify();
}
