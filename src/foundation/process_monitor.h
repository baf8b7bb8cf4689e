#pragma once

#include <atomic>
#include <thread>

#include "foundation/cpu_load.h"
#include "foundation/tavrix_semaphore.h"

namespace Sys {

// Samples the machine's CPU load on its thread "processMonitor": a first value
// about 100 ms after start, then every 500 ms for about 5 s, then every 5 s, so
// that readers always find a recent value.
class ProcessMonitor {
public:
    explicit ProcessMonitor(CpuLoad::Reader reader = CpuLoad::Reader());
    ProcessMonitor(const ProcessMonitor &) = delete;
    ProcessMonitor &operator=(const ProcessMonitor &) = delete;
    virtual ~ProcessMonitor();

    // False when it already runs or the thread cannot start.
    bool start();
    // Ends a wait at once and joins the thread.
    void stop();

    const CpuLoad &getCpuLoad() const { return cpuLoad_; }
    // The latest load in percent (0.0 until the first value); any thread.
    double getLastLoad() const { return cpuLoad_.getLastLoad(); }

private:
    void run();

    CpuLoad cpuLoad_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    TavrixSemaphore wakeup_;
};

}  // namespace Sys
