#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/task_executor.h"

// Ends the process when a shutdown takes too long: while active, a task on the
// "stopMonitor" executor looks every 100 ms and, past the limit, prints
// "\n\nERROR: killing process due to hung shutdown\n\n!" and calls
// platformAbort (the replaceable process-ending hook).
class HungShutdownMonitor {
public:
    static constexpr int64_t kDefaultLimitMs = 9999;
    static constexpr int32_t kCheckMs = 100;

    HungShutdownMonitor() = default;
    HungShutdownMonitor(const HungShutdownMonitor &) = delete;
    HungShutdownMonitor &operator=(const HungShutdownMonitor &) = delete;
    ~HungShutdownMonitor();

    // Owner thread: arms the monitor.
    void start(int64_t limitMs = kDefaultLimitMs);
    // Owner thread: disarms it and waits for its task to end (about 100 ms).
    void stop();
    bool fired() const { return fired_.load(); }

    static constexpr const char *kMessage = "\n\nERROR: killing process due to hung shutdown\n\n!";

private:
    void watch(int64_t limitMs);

    std::atomic<bool> active_{false};
    std::atomic<bool> fired_{false};
    TaskExecutor executor_;
};
