#include "foundation/task_executor.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <limits>

#include "foundation/delayed_task_scheduler.h"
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

bool TaskExecutor::start(ThreadClass threadClass) {
    if (running_.load()) {
        return true;
    }
    threadClass_ = threadClass;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        running_.store(true);
        taskActive_ = false;
        currentTask_ = nullptr;
        workerWaiting_ = false;
        statistics_ = Statistics();
        totalExecNanos_ = 0;
        namedTaskCounts_.clear();
    }
    workerStarted_.reset();
    workerStopped_.reset();
    std::string why;
    if (!startThread(workerThread_, threadClass, name_, [this] { workerMain(); }, &why)) {
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            running_.store(false);
        }
        // What another thread submitted meanwhile is dropped, its waiters
        // answered, as at a stop.
        discardPendingTasks();
        ILogger *logger = processLog();
        if (logger != nullptr && logger->isLoggable(kLogError)) {
            logger->error("TE", "cannot start task queue '%s' (%s)", name_.c_str(), why.c_str());
        }
        return false;
    }
    workerStarted_.wait();
    return true;
}

void TaskExecutor::stop() {
    stopWatchdog();
    if (running_.load() && workerThread_.joinable()) {
        {
            // Under the lock, so that the worker cannot miss it between its
            // last look and its wait.
            std::lock_guard<std::mutex> lock(queueMutex_);
            running_.store(false);
        }
        workerWakeup_.notify_one();
        workerStopped_.wait();
        workerThread_.join();
    }
    running_.store(false);
    discardPendingTasks();
    // Destroyed outside the queue lock: the scheduler's thread may be inside
    // submit right now, and the destructor waits for that thread.
    std::unique_ptr<DelayedTaskScheduler> scheduler;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        scheduler = std::move(delayedTaskScheduler_);
    }
    scheduler.reset();
}

bool TaskExecutor::startWatchdog(const WatchdogSettings *settings) {
    std::lock_guard<std::mutex> control(watchdogControlMutex_);
    if (watchdogRunning_.load()) {
        return true;
    }
    if (settings != nullptr) {
        watchdogSettings_ = *settings;
    }
    if (watchdogSettings_.hangDetectionMs < kMinHangDetectionMs) {
        watchdogSettings_.hangDetectionMs = kMinHangDetectionMs;
    }
    // Computed in 64 bits: a detection time near INT32_MAX must not wrap.
    int64_t minimumIntervalMs = 2 * static_cast<int64_t>(watchdogSettings_.hangDetectionMs);
    if (watchdogSettings_.intervalMs <= minimumIntervalMs) {
        watchdogSettings_.intervalMs = static_cast<int32_t>(
            std::min<int64_t>(minimumIntervalMs, std::numeric_limits<int32_t>::max()));
        ILogger *logger = processLog();
        if (logger != nullptr && logger->isLoggable(kLogWarning)) {
            logger->warning("TE", "watchdog('%s') configured poorly, changing to interval of %dms with detection of %dms",
                            name_.c_str(), watchdogSettings_.intervalMs, watchdogSettings_.hangDetectionMs);
        }
    }
    watchdogRunning_.store(true);
    watchdogWakeup_.reset();
    // Normal class: it only probes, and must see a real-time worker that
    // never lets go of its core as hung, not run ahead of it.
    std::string why;
    if (!startThread(watchdogThread_, ThreadClass::normal, name_ + "-WD", [this] { watchdogMain(); }, &why)) {
        watchdogRunning_.store(false);
        ILogger *logger = processLog();
        if (logger != nullptr && logger->isLoggable(kLogError)) {
            logger->error("TE", "cannot start watchdog('%s') (%s): the queue runs unwatched", name_.c_str(),
                          why.c_str());
        }
        return false;
    }
    watchdogSettings_.enabled = true;
    watchdogEnabled_.store(true);
    return true;
}

void TaskExecutor::stopWatchdog() {
    std::lock_guard<std::mutex> control(watchdogControlMutex_);
    watchdogSettings_.enabled = false;
    watchdogEnabled_.store(false);
    if (watchdogRunning_.exchange(false)) {
        watchdogWakeup_.notify();
        if (watchdogThread_.joinable()) {
            watchdogThread_.join();
        }
    }
}

void TaskExecutor::setWatchdogEnabled(bool enabled) { watchdogEnabled_.store(enabled); }

void TaskExecutor::allowRunningTaskMs(int64_t ms) {
    if (ms <= 0 || currentExecutor() != this) return;
    runningTaskAllowanceMs_.fetch_add(ms);
}

TaskExecutor::WatchdogSettings TaskExecutor::getWatchdogSettings() {
    std::lock_guard<std::mutex> control(watchdogControlMutex_);
    WatchdogSettings copy = watchdogSettings_;
    copy.enabled = watchdogEnabled_.load();
    return copy;
}

void TaskExecutor::watchdogMain() {
    // Written only while no watchdog thread runs, so read without the lock.
    const int32_t intervalMs = watchdogSettings_.intervalMs;
    const int64_t hangDetectionMs = watchdogSettings_.hangDetectionMs;
    const bool abortOnHang = watchdogSettings_.abortOnHang;

    ILogger *logger = processLog();
    if (logger != nullptr && logger->isLoggable(kLogDebug)) {
        logger->debug("TE", "starting watchdog('%s')", name_.c_str());
    }

    while (watchdogRunning_.load()) {
        watchdogWakeup_.waitFor(intervalMs);
        if (!watchdogRunning_.load()) {
            break;
        }
        if (!watchdogEnabled_.load()) {
            logger = processLog();
            if (logger != nullptr && logger->isLoggable(kLogWarning)) {
                logger->warning("TE", "watchdog('%s') is currently disabled", name_.c_str());
            }
            continue;
        }

        // Cleared before the submission: the worker may run the probe, or
        // the queue refuse it, before submitWork returns.
        watchdogProbeDone_.store(false);
        watchdogProbeDropped_.store(false);
        (void)submitWork(kWatchdogProbeName, &watchdogProbe_, kFlagFront);
        const int64_t probeSentMs = Utils::steadyNowMs();

        while (watchdogRunning_.load()) {
            // A dropped probe never reached the worker, so its wait tells
            // nothing: a queue that refuses work while its worker finishes
            // long tasks (an engine's stop waiting for its writes) is not hung.
            if (watchdogProbeDone_.load() || watchdogProbeDropped_.load()) {
                break;
            }
            int64_t waitedMs = Utils::steadyNowMs() - probeSentMs;
            // The task in the way may have said that it takes longer.
            const int64_t allowedMs = hangDetectionMs + runningTaskAllowanceMs_.load();
            if (waitedMs >= allowedMs) {
                reportHang();
                // With abortOnHang the pause runs in full whatever happens,
                // since a stop of a hung executor would itself hang on the
                // worker; without it a stop may cut it short.
                if (abortOnHang) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(kHangReportPauseMs));
                    // Returns only when a debugger break or a test hook stands in
                    // for the abort; the watchdog then carries on as without it.
                    platformAbort();
                } else {
                    const int64_t pauseEndMs = Utils::steadyNowMs() + kHangReportPauseMs;
                    for (int64_t now = Utils::steadyNowMs(); now < pauseEndMs && watchdogRunning_.load();
                         now = Utils::steadyNowMs()) {
                        watchdogWakeup_.waitFor(static_cast<int32_t>(pauseEndMs - now));
                    }
                }
                break;
            }
            // Woken early by a stop; otherwise at most 100 ms late to see the
            // probe, and on time for the detection.
            watchdogWakeup_.waitFor(static_cast<int32_t>(std::min<int64_t>(100, allowedMs - waitedMs)));
        }
    }

    logger = processLog();
    if (logger != nullptr && logger->isLoggable(kLogDebug)) {
        logger->debug("TE", "watchdog('%s') stopped", name_.c_str());
    }
}

void TaskExecutor::reportHang() {
    Statistics stats;
    std::string activeName;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        stats = statistics_;
        if (currentTask_ != nullptr) {
            activeName = currentTask_->name;
        }
    }
    std::vector<const char *> operations = getOperations();

    ILogger *logger = processLog();
    if (logger == nullptr || !logger->isLoggable(kLogFatal)) {
        return;
    }
    logger->fatal("TE", "watchdog('%s') detected hang - depth=%llu, ops=%llu, activeOpName='%s'!", name_.c_str(),
                  static_cast<unsigned long long>(stats.normalPriorityQueueDepth + stats.lowPriorityQueueDepth),
                  static_cast<unsigned long long>(stats.count), activeName.c_str());
    if (operations.empty()) {
        logger->fatal("TE", "    No operations on the stack");
    }
    for (const char *operation : operations) {
        logger->fatal("TE", " --->:%s", operation != nullptr ? operation : "?");
    }
    logger->fatal("TE", "---------------------------------------------------------------");
}

uint64_t &TaskExecutor::failureCounterFor(int32_t flags) {
    return (flags & kFlagLowPriority) != 0 ? statistics_.lowPriorityQueueFailures
                                           : statistics_.normalPriorityQueueFailures;
}

void TaskExecutor::RecordRing::grow() {
    size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
    std::vector<TaskRecord> larger;
    larger.reserve(capacity);
    for (size_t i = 0; i < count_; ++i) {
        larger.push_back(std::move(at(i)));
    }
    larger.resize(capacity);
    slots_.swap(larger);
    head_ = 0;
    if (capacity > kRetainedSlots) {
        lastGrowthMs_ = Utils::steadyNowMs();
    }
}

void TaskExecutor::RecordRing::pushBack(TaskRecord &&record) {
    if (count_ == slots_.size()) {
        grow();
    }
    at(count_) = std::move(record);
    ++count_;
}

void TaskExecutor::RecordRing::pushFront(TaskRecord &&record) {
    if (count_ == slots_.size()) {
        grow();
    }
    head_ = (head_ + slots_.size() - 1) & (slots_.size() - 1);
    at(0) = std::move(record);
    ++count_;
}

void TaskExecutor::RecordRing::popFront(TaskRecord &out) {
    out = std::move(at(0));
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
}

void TaskExecutor::RecordRing::extract(bool matchAll, void *owner, std::vector<TaskRecord> &out) {
    size_t kept = 0;
    for (size_t i = 0; i < count_; ++i) {
        TaskRecord &record = at(i);
        if (matchAll || record.owner == owner) {
            out.push_back(std::move(record));
            record.callable = nullptr;
            record.work = nullptr;
        } else {
            if (kept != i) {
                at(kept) = std::move(record);
                record.callable = nullptr;
                record.work = nullptr;
            }
            ++kept;
        }
    }
    count_ = kept;
}

void TaskExecutor::RecordRing::release() {
    std::vector<TaskRecord>().swap(slots_);
    head_ = 0;
    count_ = 0;
}

void TaskExecutor::RecordRing::trim() {
    if (count_ == 0 && slots_.size() > kRetainedSlots && Utils::steadyNowMs() - lastGrowthMs_ >= kTrimAfterMs) {
        std::vector<TaskRecord>(kRetainedSlots).swap(slots_);
        head_ = 0;
    }
}

bool TaskExecutor::claimWakeUp() {
    bool wake = workerWaiting_;
    workerWaiting_ = false;
    return wake;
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
    return enqueue(TaskRecord{std::move(fn), owner, nullptr, name, statsSlot, nullptr}, flags);
}

bool TaskExecutor::submitWork(const char *name, IQueuedWork *work, int32_t flags, void *owner, int32_t statsSlot) {
    if (name == nullptr) {
        name = kUnnamedTask;
    }
    TaskRecord record{nullptr, owner, nullptr, name, statsSlot, nullptr};
    record.work = work;
    return enqueue(std::move(record), flags);
}

bool TaskExecutor::enqueue(TaskRecord &&record, int32_t flags) {
    std::unique_lock<std::mutex> lock(queueMutex_);
    // Work kept by its submitter learns that it will not run, outside the lock.
    auto dropWork = [&record, &lock] {
        lock.unlock();
        if (record.work != nullptr) {
            record.work->dropQueuedWork();
        }
    };
    if (!running_.load(std::memory_order_relaxed)) {
        ++failureCounterFor(flags);
        dropWork();
        return false;
    }
    if (!acceptingTasks_) {
        dropWork();
        return true;
    }
    RecordRing &queue = queueFor(flags);
    if ((flags & kFlagBounded) != 0 && maxQueueDepth_ != 0 && queue.size() >= maxQueueDepth_) {
        ++failureCounterFor(flags);
        dropWork();
        return false;
    }
    if ((flags & kFlagFront) != 0) {
        queue.pushFront(std::move(record));
    } else {
        queue.pushBack(std::move(record));
    }
    countName(record.name);
    bool wake = claimWakeUp();
    lock.unlock();
    if (wake) {
        workerWakeup_.notify_one();
    }
    return true;
}

bool TaskExecutor::submitDelayed(const char *name, uint64_t delayMs, std::function<void()> fn, int32_t flags,
                                 void *owner, int32_t statsSlot) {
    if (!running_.load()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Checked again under the lock: a stop that has already taken the
    // scheduler away must not find a new one left behind.
    if (!running_.load(std::memory_order_relaxed)) {
        return false;
    }
    if (!acceptingTasks_) {
        return true;
    }
    if (!delayedTaskScheduler_) {
        auto scheduler = std::make_unique<DelayedTaskScheduler>(name_.c_str(), threadClass_);
        if (!scheduler->isRunning()) {
            ++statistics_.normalPriorityQueueFailures;
            return false;
        }
        delayedTaskScheduler_ = std::move(scheduler);
    }
    // The name is copied now and handed to the task record at due time, where
    // it lives until the task is over: the caller's text may be gone by then.
    std::string nameCopy = name != nullptr ? name : "";
    delayedTaskScheduler_->schedule(
        delayMs, [this, nameCopy = std::move(nameCopy), fn = std::move(fn), flags, owner,
                  statsSlot](bool cancelled) mutable {
            if (cancelled) {
                return;
            }
            auto ownedName = std::make_unique<std::string>(std::move(nameCopy));
            const char *namePointer = ownedName->c_str();
            // A refusal is counted by enqueue; nothing else to do here.
            (void)enqueue(TaskRecord{std::move(fn), owner, nullptr, namePointer, statsSlot, std::move(ownedName)},
                          flags);
        });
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
    RecordRing &queue = queueFor(flags);
    if ((flags & kFlagBounded) != 0 && maxQueueDepth_ != 0 && queue.size() + 1 >= maxQueueDepth_) {
        ++failureCounterFor(flags);
        return false;
    }
    queue.pushBack(TaskRecord{[&fn, &ran] {
                                  fn();
                                  ran = true;
                              },
                              owner, nullptr, name, statsSlot, nullptr});
    countName(name);
    queue.pushBack(TaskRecord{[&done] { done.notify(); }, owner, &done, companionName.c_str(), statsSlot, nullptr});
    countName(companionName.c_str());
    bool wake = claimWakeUp();
    lock.unlock();

    if (wake) {
        workerWakeup_.notify_one();
    }
    done.wait();
    // The worker wrote `ran` before it ran the companion, and the semaphore's
    // mutex orders that write before this read.
    return ran;
}

void TaskExecutor::removePending(bool matchAll, void *owner) {
    std::vector<TaskRecord> removed;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        normalQueue_.extract(matchAll, owner, removed);
        lowPriorityQueue_.extract(matchAll, owner, removed);
        if (matchAll) {
            normalQueue_.release();
            lowPriorityQueue_.release();
        }
    }
    // Callables are destroyed outside the lock: their captures may submit or
    // log from their destructors. Waiters are released only after that, since
    // a submitAndWait callable refers to its waiter's frame.
    std::vector<TavrixSemaphore *> waiters;
    for (TaskRecord &record : removed) {
        record.callable = nullptr;
        if (record.work != nullptr) {
            record.work->dropQueuedWork();
        }
        if (record.completionSemaphore != nullptr) {
            waiters.push_back(record.completionSemaphore);
        }
    }
    for (TavrixSemaphore *waiter : waiters) {
        waiter->notify();
    }
}

void TaskExecutor::cancelPendingFor(void *owner) { removePending(false, owner); }

void TaskExecutor::discardPendingTasks() { removePending(true, nullptr); }

void TaskExecutor::setAcceptingTasks(bool accepting) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    acceptingTasks_ = accepting;
}

bool TaskExecutor::isAcceptingTasks() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return acceptingTasks_;
}

void TaskExecutor::setYieldAfterMs(uint32_t ms) {
    yieldAfterNs_.store(static_cast<int64_t>(ms) * 1000000, std::memory_order_relaxed);
}

void TaskExecutor::setSlowExecutionThresholdMs(uint64_t thresholdMs) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    slowExecutionThresholdMs_ = thresholdMs;
}

TaskExecutor::Statistics TaskExecutor::getStatistics() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    Statistics copy = statistics_;
    // The average over the tasks that have finished, as of the last one;
    // computed here rather than on the worker's path.
    uint64_t finished = copy.count - (taskActive_ ? 1 : 0);
    copy.avgExecNanos = finished != 0 ? totalExecNanos_ / finished : 0;
    return copy;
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
    tlsCurrentExecutor = this;
    workerStarted_.notify();

    uint32_t credit = lowPriorityInterval_;
    // When the current stretch of work without running dry began; 0: none.
    int64_t busySinceNs = 0;
    TaskRecord running;
    std::string companionName;
    std::unique_lock<std::mutex> lock(queueMutex_);
    bool firstLook = false;
    while (running_.load(std::memory_order_relaxed)) {
        statistics_.normalPriorityQueueDepth = normalQueue_.size();
        statistics_.lowPriorityQueueDepth = lowPriorityQueue_.size();
        if (statistics_.normalPriorityQueueDepth > statistics_.normalPriorityQueueMaxDepth) {
            statistics_.normalPriorityQueueMaxDepth = statistics_.normalPriorityQueueDepth;
        }
        if (statistics_.lowPriorityQueueDepth > statistics_.lowPriorityQueueMaxDepth) {
            statistics_.lowPriorityQueueMaxDepth = statistics_.lowPriorityQueueDepth;
        }

        if (!normalQueue_.empty() && (lowPriorityQueue_.empty() || credit > 0)) {
            normalQueue_.popFront(running);
            if (credit > 0) {
                --credit;
            }
        } else if (!lowPriorityQueue_.empty()) {
            lowPriorityQueue_.popFront(running);
            credit = lowPriorityInterval_;
        } else {
            if (firstLook) {
                ++statistics_.spuriousWakeups;
            }
            normalQueue_.trim();
            lowPriorityQueue_.trim();
            busySinceNs = 0;
            workerWaiting_ = true;
            workerWakeup_.wait(lock);
            workerWaiting_ = false;
            ++statistics_.wakeUps;
            firstLook = true;
            continue;
        }
        firstLook = false;

        ++statistics_.count;
        // A companion's name lives in its waiter's frame, which is gone
        // once the companion has run: readers of the current task (and
        // the slow-task warning) get the worker's own copy.
        if (running.completionSemaphore != nullptr) {
            companionName = running.name;
            running.name = companionName.c_str();
        }
        currentTask_ = &running;
        taskActive_ = true;
        lock.unlock();

        int64_t begin = clock_();
        if (running.work != nullptr) {
            // Cleared first: the work may submit itself again while it runs.
            IQueuedWork *work = running.work;
            running.work = nullptr;
            work->runQueuedWork();
        } else {
            running.callable();
        }
        int64_t end = clock_();
        runningTaskAllowanceMs_.store(0);
        // Release what the task captured now, and never under the queue lock.
        running.callable = nullptr;
        uint64_t nanos = end > begin ? static_cast<uint64_t>(end - begin) : 0;
        const int64_t yieldAfterNs = yieldAfterNs_.load(std::memory_order_relaxed);
        if (yieldAfterNs > 0) {
            if (busySinceNs == 0) busySinceNs = begin;
            if (end - busySinceNs >= yieldAfterNs) {
                yields_.fetch_add(1, std::memory_order_relaxed);
                sched_yield();
                busySinceNs = 0;
            }
        }

        lock.lock();
        taskActive_ = false;
        currentTask_ = nullptr;
        if (statistics_.minExecNanos == 0 || nanos < statistics_.minExecNanos) {
            statistics_.minExecNanos = nanos;
        }
        if (nanos > statistics_.maxExecNanos) {
            statistics_.maxExecNanos = nanos;
        }
        totalExecNanos_ += nanos;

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
                                running.name, ms, threshold, ms - threshold);
            }
            lock.lock();
        }
    }

    lock.unlock();
    tlsCurrentExecutor = nullptr;
    workerStopped_.notify();
}
