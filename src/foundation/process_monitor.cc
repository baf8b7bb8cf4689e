/*
 * Runs one background thread that keeps updating a CPU load sampler, often at first and then at a
 * slower pace. Starting sets the running flag before the launch, because the loop ends as soon as
 * it reads false; stopping clears it, wakes the thread and joins it.
 */
#include "foundation/process_monitor.h"

#include <chrono>

#include "foundation/i_logger.h"
#include "platform/platform.h"
#include "platform/thread_start.h"

namespace Sys {

namespace {
constexpr int kQuickTurns = 10;
constexpr int32_t kQuickIntervalMs = 500;
constexpr int32_t kSlowIntervalMs = 5000;
constexpr int kPrimeDelayMs = 100;
}  // namespace

ProcessMonitor::ProcessMonitor(CpuLoad::Reader reader) : cpuLoad_(std::move(reader)) {}

ProcessMonitor::~ProcessMonitor() { stop(); }

bool ProcessMonitor::start() {
    if (running_.load() || thread_.joinable()) {
        return false;
    }
    wakeup_.reset();
    running_.store(true);
    std::string why;
    if (!startThread(thread_, ThreadClass::normal, "processMonitor", [this] { run(); }, &why)) {
        running_.store(false);
        ILogger *log = processLog();
        if (log != nullptr && log->isLoggable(kLogError)) {
            log->error("Sys", "cannot start the process monitor: %s", why.c_str());
        }
        return false;
    }
    return true;
}

void ProcessMonitor::stop() {
    // Only the call that clears the flag sends the wake-up; the join stands apart.
    if (running_.exchange(false)) {
        wakeup_.notify();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ProcessMonitor::run() {
    // The first sample only primes the snapshot.
    cpuLoad_.update();
    std::this_thread::sleep_for(std::chrono::milliseconds(kPrimeDelayMs));
    cpuLoad_.update();
    int turn = 0;
    while (running_.load()) {
        cpuLoad_.update();
        // Ten waits of 500 ms cover about the first 5 s, then each lasts 5 s unless stop cuts it
        // short.
        wakeup_.waitFor(turn < kQuickTurns ? kQuickIntervalMs : kSlowIntervalMs);
        if (turn < kQuickTurns) {
            ++turn;
        }
    }
}

}  // namespace Sys
