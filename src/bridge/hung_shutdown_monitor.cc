/*
 * Runs a polling task beside the shutdown that aborts the process unless stop clears active_
 * before the limit passes.
 */
#include "bridge/hung_shutdown_monitor.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "foundation/utils_time.h"
#include "platform/platform.h"

HungShutdownMonitor::~HungShutdownMonitor() { stop(); }

void HungShutdownMonitor::start(int64_t limitMs) {
    // Set before the task is submitted, which would otherwise end at its first check.
    active_.store(true);
    fired_.store(false);
    executor_.setName("stopMonitor");
    executor_.start(ThreadClass::normal);
    executor_.submit("startProduct", [this, limitMs] { watch(limitMs); });
}

void HungShutdownMonitor::stop() {
    active_.store(false);
    executor_.stop();
}

void HungShutdownMonitor::watch(int64_t limitMs) {
    const int64_t started = Utils::steadyNowMs();
    while (active_.load()) {
        // Strictly past the limit and checked between sleeps, so 9999 fires roughly 10 s in, up to
        // one sleep late.
        if (Utils::steadyNowMs() - started > limitMs && active_.load()) {
            fired_.store(true);
            fputs(kMessage, stdout);
            // Flushed by hand, since an abort need not write out buffered output.
            fflush(stdout);
            platformAbort();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kCheckMs));
    }
}
