#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "foundation/tavrix_semaphore.h"

// One thread per timer that sleeps the interval and then calls one callback,
// until the callback returns false or the timer is stopped. Calls are spaced
// by the interval plus the callback's duration; the first comes one interval
// after start.
//
// start and stop belong to one owner thread and must not be called from the
// callback (stop joins the timer's thread).
class PeriodicTimer {
public:
    // Returns false to end the timer.
    using Callback = bool (*)(void *context);

    PeriodicTimer() = default;
    PeriodicTimer(const PeriodicTimer &) = delete;
    PeriodicTimer &operator=(const PeriodicTimer &) = delete;
    virtual ~PeriodicTimer();

    // Launches the thread, named name ("periodicTimer" when null), in the
    // normal class (its users are the election and the daemon's housekeeping,
    // bulk work that runs its callback on this thread), and returns once it
    // runs. true, doing nothing, while running or with a null callback.
    // False, logged, when the system gives no thread: the timer stays
    // stopped. intervalMs may be anything up to 2^32 - 1.
    bool start(const char *name, Callback callback, void *context, uint64_t intervalMs);
    // Wakes the thread from its sleep and joins it; returns once a callback in
    // progress has ended, and no new call begins after it. Safe when not
    // started and when the callback has already ended the timer.
    void stop();
    bool isRunning() const { return running_.load(); }
    const std::string &name() const { return name_; }

private:
    void threadMain();
    // False when the timer was stopped during the sleep.
    bool sleepInterval();

    Callback callback_ = nullptr;
    void *context_ = nullptr;
    uint64_t intervalMs_ = 0;
    std::atomic<bool> running_{false};
    std::thread thread_;
    TavrixSemaphore started_;
    TavrixSemaphore wakeup_;
    std::string name_;
};
