/*
 * Holds calls in one queue per lane and feeds them to a TaskExecutor. submit hands an unpaced call
 * straight over; on a paced lane it appends the call and starts a drain unless one is scheduled.
 * Each drain sends one call and schedules the next drain an interval later, until one finds the
 * lane empty. The mutex guards the settings, queues and executor pointer, and is let go before the
 * executor is called.
 */
#include "tavrix/capi/api_call_pacer.h"

#include <utility>
#include <vector>

#include "config/api_call_pacing_settings.h"
#include "foundation/i_logger.h"
#include "foundation/task_executor.h"

namespace {
constexpr const char *kTag = "ApiCallPacer";
constexpr const char *kDrainTaskName = "ApiCallPacer::drainLane";
}  // namespace

ApiCallPacer &ApiCallPacer::instance() {
    // Never destroyed: a drain may still be queued while the process exits.
    static ApiCallPacer *pacer = new ApiCallPacer();
    return *pacer;
}

void ApiCallPacer::setExecutor(std::shared_ptr<TaskExecutor> executor) {
    std::lock_guard<std::mutex> lock(mutex_);
    executor_ = std::move(executor);
}

void ApiCallPacer::configure(const ConfigurationObjects::ApiCallPacingSettings &settings) {
    // Entry i belongs to lane i + 1 and to line i of the log texts below, so the two arrays must
    // keep the same order.
    const ConfigurationObjects::ApiCallPacingLaneSettings *records[] = {&settings.topology, &settings.transmission,
                                                                        &settings.configuration};
    static const char *const kLaneLines[] = {
        "topology lane pacing enabled: intervalMs=%llu maxQueueDepth=%zu",
        "transmission lane pacing enabled: intervalMs=%llu maxQueueDepth=%zu",
        "configuration lane pacing enabled: intervalMs=%llu maxQueueDepth=%zu",
    };
    // A copy taken under the mutex, so that the logging below runs without it.
    LaneSettings applied[kLaneCount];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // This alone does not reopen the pacer after a shutdown, which also gave up the executor:
        // submit refuses until setExecutor supplies one.
        shutDown_ = false;
        lanes_[0] = LaneSettings{};
        for (size_t i = 0; i < 3; ++i) {
            LaneSettings &lane = lanes_[i + 1];
            // The sign is tested before the cast, since -1 would turn into an interval of
            // 18446744073709551615 ms.
            lane.intervalMs = records[i]->intervalMs < 0 ? 0 : static_cast<uint64_t>(records[i]->intervalMs);
            lane.maxQueueDepth = records[i]->maxQueueDepth == 0 ? kDefaultMaxQueueDepth : records[i]->maxQueueDepth;
        }
        for (size_t i = 0; i < kLaneCount; ++i) applied[i] = lanes_[i];
    }
    ILogger *logger = processLog();
    for (size_t i = 0; i < 3 && logger != nullptr; ++i) {
        if (applied[i + 1].intervalMs != 0) {
            logger->info(kTag, kLaneLines[i], static_cast<unsigned long long>(applied[i + 1].intervalMs),
                         static_cast<size_t>(applied[i + 1].maxQueueDepth));
        }
    }
}

bool ApiCallPacer::submit(const char *name, int32_t lane, std::function<void()> task, int32_t flags) {
    // An unknown lane is not refused but runs unpaced: lane 7 becomes lane 0, which also keeps the
    // array indexes below in range.
    if (!validLane(lane)) lane = kLaneUnpaced;
    std::shared_ptr<TaskExecutor> executor;
    bool startDrain = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (executor_ == nullptr) return false;
        // The interval is read under the mutex: configure may change it
        // from another thread at any time.
        if (lane == kLaneUnpaced || lanes_[lane].intervalMs == 0) {
            executor = executor_;
        } else {
            if (shutDown_) return false;
            LaneQueue &queue = queues_[lane];
            // Only waiting calls count: with a depth of 2 and two calls queued, a third is refused
            // until a drain takes one.
            if (lanes_[lane].maxQueueDepth != 0 && queue.calls.size() >= lanes_[lane].maxQueueDepth) return false;
            queue.calls.push_back(QueuedCall{name, std::move(task), flags});
            // Later calls are picked up by the drain already scheduled. With an interval of 100
            // ms, three calls submitted together are handed on at about 0, 100 and 200 ms.
            if (!queue.drainScheduled) {
                queue.drainScheduled = true;
                startDrain = true;
            }
        }
    }
    if (executor != nullptr) return executor->submit(name, std::move(task), flags);
    if (startDrain) scheduleDrain(lane);
    return true;
}

void ApiCallPacer::scheduleDrain(int32_t lane) {
    std::shared_ptr<TaskExecutor> executor;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        executor = executor_;
    }
    if (executor == nullptr) return;
    executor->submit(kDrainTaskName, [this, lane] { drainLane(lane); });
}

void ApiCallPacer::drainLane(int32_t lane) {
    std::shared_ptr<TaskExecutor> executor;
    QueuedCall call{nullptr, nullptr, 0};
    uint64_t interval = 0;
    std::vector<QueuedCall> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        LaneQueue &queue = queues_[lane];
        if (executor_ == nullptr || shutDown_) {
            queue.drainScheduled = false;
            dropped.assign(std::make_move_iterator(queue.calls.begin()), std::make_move_iterator(queue.calls.end()));
            queue.calls.clear();
        } else if (queue.calls.empty()) {
            // The chain ends one interval after the last call, not with it. If a call leaves at 0
            // ms and another is submitted at 30 ms, that one still waits for the drain at 100 ms.
            queue.drainScheduled = false;
            return;
        } else {
            executor = executor_;
            call = std::move(queue.calls.front());
            queue.calls.pop_front();
            // Read afresh at each drain, so a changed interval applies from the next call on.
            interval = lanes_[lane].intervalMs;
        }
    }
    if (executor == nullptr) return;  // `dropped` destroys the tasks unrun, outside the mutex
    executor->submit(call.name, std::move(call.task), call.flags);
    if (interval != 0) {
        if (!executor->submitDelayed(kDrainTaskName, interval, [this, lane] { drainLane(lane); })) {
            if (ILogger *logger = processLog()) {
                logger->warning(kTag, "submitDelayed failed for lane %u; draining immediately",
                                static_cast<unsigned>(lane));
            }
            // Gives up the pause rather than the calls: without another drain the rest would stay
            // queued, as drainScheduled is still set and submit would start none.
            scheduleDrain(lane);
        }
    } else {
        // The interval was set to 0 after these calls were queued; the remainder goes out in order
        // without pauses.
        scheduleDrain(lane);
    }
}

void ApiCallPacer::shutdown() {
    // Both locals outlive the locked block, so the tasks and perhaps the executor are destroyed
    // after the mutex is released. A destructor that called back into the pacer would otherwise
    // lock the same mutex twice.
    std::vector<QueuedCall> dropped;
    std::shared_ptr<TaskExecutor> released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shutDown_ = true;
        for (LaneQueue &queue : queues_) {
            for (QueuedCall &call : queue.calls) dropped.push_back(std::move(call));
            queue.calls.clear();
            queue.drainScheduled = false;
        }
        released.swap(executor_);
    }
}

// An invalid lane gives 0, as an unpaced one does, so the result does not tell them apart.
uint64_t ApiCallPacer::intervalMs(int32_t lane) {
    std::lock_guard<std::mutex> lock(mutex_);
    return validLane(lane) ? lanes_[lane].intervalMs : 0;
}

uint64_t ApiCallPacer::maxQueueDepth(int32_t lane) {
    std::lock_guard<std::mutex> lock(mutex_);
    return validLane(lane) ? lanes_[lane].maxQueueDepth : 0;
}

size_t ApiCallPacer::queuedCount(int32_t lane) {
    std::lock_guard<std::mutex> lock(mutex_);
    return validLane(lane) ? queues_[lane].calls.size() : 0;
}
