#pragma once

#include <pthread.h>
#include <sched.h>

#include <functional>
#include <thread>

// Runs fn on a new thread put in SCHED_FIFO the way a host's own real-time
// thread would be (pthread_setschedparam, none of the library's helpers),
// and joins it. False, fn not run, when the system refuses real-time
// scheduling here (the caller skips). fn must not spin: it runs ahead of
// every normal thread on its core.
inline bool runOnRealTimeThread(const std::function<void()> &fn, int priority = 5) {
    bool raised = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = priority;
        raised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        if (raised) fn();
    }).join();
    return raised;
}

// The calling thread's scheduling class as the system has it (never the
// thread library's own record), without the reset-on-fork flag.
inline int currentSchedulingPolicy() { return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }
