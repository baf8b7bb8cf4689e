#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class TaskExecutor;

namespace ConfigurationObjects {
class ApiCallPacingSettings;
}

// Spreads bursts of C interface requests over time. Each request belongs to
// a lane; a paced lane (interval > 0) lets at most one request through to the
// executor per interval, in submission order, and holds up to its maximum
// depth of others, refusing beyond that. Lane 0 is never paced; lanes 1 to 3
// are topology, transmission and configuration.
//
// submit runs on host threads, drains on the executor's worker; configure,
// setExecutor and shutdown on the thread that initialises or shuts down. The
// mutex is never held while calling into the executor.
class ApiCallPacer {
public:
    static constexpr size_t kLaneCount = 4;
    static constexpr uint64_t kDefaultMaxQueueDepth = 512;
    static constexpr int32_t kLaneUnpaced = 0;
    static constexpr int32_t kLaneTopology = 1;
    static constexpr int32_t kLaneTransmission = 2;
    static constexpr int32_t kLaneConfiguration = 3;

    ApiCallPacer() = default;
    ApiCallPacer(const ApiCallPacer &) = delete;
    ApiCallPacer &operator=(const ApiCallPacer &) = delete;

    // The process's pacer, fed into apiCallQ.
    static ApiCallPacer &instance();

    // The executor is shared so that a drain in flight keeps it alive.
    void setExecutor(std::shared_ptr<TaskExecutor> executor);
    // Applies the lane settings (negative interval: unpaced; depth 0: 512)
    // and accepts again after a shutdown. Queued calls are kept.
    void configure(const ConfigurationObjects::ApiCallPacingSettings &settings);
    // True when accepted (queued on the lane or handed to the executor).
    // The name must be a static text.
    bool submit(const char *name, int32_t lane, std::function<void()> task, int32_t flags = 0);
    // From now until the next configure, paced lanes refuse; whatever they
    // hold is dropped unrun, and the executor is released.
    void shutdown();

    uint64_t intervalMs(int32_t lane);
    uint64_t maxQueueDepth(int32_t lane);
    size_t queuedCount(int32_t lane);

private:
    struct QueuedCall {
        const char *name;
        std::function<void()> task;
        int32_t flags;
    };
    struct LaneSettings {
        uint64_t intervalMs = 0;
        uint64_t maxQueueDepth = kDefaultMaxQueueDepth;
    };
    struct LaneQueue {
        std::deque<QueuedCall> calls;
        bool drainScheduled = false;
    };

    static bool validLane(int32_t lane) { return lane >= 0 && lane < static_cast<int32_t>(kLaneCount); }
    void drainLane(int32_t lane);
    void scheduleDrain(int32_t lane);

    std::mutex mutex_;
    std::shared_ptr<TaskExecutor> executor_;
    LaneSettings lanes_[kLaneCount];
    LaneQueue queues_[kLaneCount];
    bool shutDown_ = false;
};
