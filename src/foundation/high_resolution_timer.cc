/*
 * Runs a callback on a dedicated thread against absolute deadlines counted from a start time that
 * is recorded before the thread is launched. Three atomics steer it: running_ carries the owner's
 * wish to go on, keepGoing_ the callback's last answer, and ended_ tells that the thread has left
 * its loop. start goes through stop, which joins, so the plain callback fields are written only
 * while no timer thread exists.
 */
#include "foundation/high_resolution_timer.h"

#include <chrono>

#include "foundation/i_logger.h"
#include "foundation/system_monotonic_clock.h"
#include "platform/thread_start.h"

HighResolutionTimer::HighResolutionTimer(IMonotonicClock *clock)
    : clock_(clock != nullptr ? clock : &SystemMonotonicClock::instance()) {}

HighResolutionTimer::~HighResolutionTimer() { stop(); }

bool HighResolutionTimer::start(Callback callback, uint64_t intervalNs, void *context) {
    stop();
    if (callback == nullptr) {
        return true;
    }
    callback_ = callback;
    intervalNs_ = intervalNs;
    context_ = context;
    startNs_.store(clock_->nowNs());
    running_.store(true);
    keepGoing_.store(true);
    ended_.store(false);
    // The audio clock: its ticks pace every block the engine sends. It only
    // counts and posts, so it may run ahead of normal work.
    std::string why;
    if (!startThread(thread_, ThreadClass::realTime, "HRT", [this] { threadMain(); }, &why)) {
        running_.store(false);
        keepGoing_.store(false);
        ended_.store(true);
        ILogger *log = processLog();
        if (log != nullptr) log->error("HRT", "cannot start the timer thread (%s)", why.c_str());
        return false;
    }
    return true;
}

void HighResolutionTimer::requestStop() {
    {
        // The flag changes under the mutex the sleeper waits with. Without it, the change and the
        // notification could fall between the sleeper's test and its block, and the thread would
        // sleep on to its deadline.
        std::lock_guard<std::mutex> lock(wakeMutex_);
        running_.store(false);
    }
    wake_.notify_all();
}

void HighResolutionTimer::stop() {
    requestStop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void HighResolutionTimer::threadMain() {
    ILogger *log = processLog();
    if (log != nullptr && log->isLoggable(kLogDebug)) {
        log->debug("HRT", "using unoptimized sleep loop");
    }
    tickLoop();
    ended_.store(true);
}

void HighResolutionTimer::tickLoop() {
    if (!running_.load()) {
        return;
    }
    const int64_t startNs = startNs_.load();
    const int64_t intervalNs = static_cast<int64_t>(intervalNs_);
    for (int64_t tick = 0; keepGoing_.load(); ++tick) {
        // With start 1000 and interval 10, a tick 0 callback that returns at 1025 makes ticks 1
        // and 2 (due 1010 and 1020) run without a sleep; tick 3 then waits for 1030.
        const int64_t deadlineNs = startNs + tick * intervalNs;
        if (deadlineNs > clock_->nowNs()) {
            sleepUntilNs(deadlineNs);
        }
        if (!running_.load()) {
            return;
        }
        if (keepGoing_.load()) {
            keepGoing_.store(callback_(context_, intervalNs_));
        }
        if (!running_.load()) {
            return;
        }
    }
}

void HighResolutionTimer::sleepUntilNs(int64_t deadlineNs) {
    if (clock_ != &SystemMonotonicClock::instance()) {
        clock_->sleepUntilNs(deadlineNs);
        return;
    }
    // steady_clock reads CLOCK_MONOTONIC, the system clock's own source.
    const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadlineNs)};
    std::unique_lock<std::mutex> lock(wakeMutex_);
    wake_.wait_until(lock, deadline, [this] { return !running_.load(); });
}
