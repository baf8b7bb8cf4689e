#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

class IMonotonicClock;

// One thread, "HRT", that calls a callback on a fixed absolute schedule: at
// the start time and then every interval after it, on the monotonic clock.
// Each deadline is start + n x interval, so the schedule does not drift: a late
// call shortens the next sleep, and missed deadlines are made up by calling the
// callback at once, once per missed tick. The thread takes no lock.
//
// start and stop belong to one owner thread and must not be called from the
// callback (stop joins the timer's thread).
class HighResolutionTimer {
public:
    // Called on every tick with the interval; false ends the loop.
    using Callback = bool (*)(void *context, uint64_t intervalNs);

    // Without a clock the timer uses the system's monotonic clock.
    explicit HighResolutionTimer(IMonotonicClock *clock = nullptr);
    HighResolutionTimer(const HighResolutionTimer &) = delete;
    HighResolutionTimer &operator=(const HighResolutionTimer &) = delete;
    virtual ~HighResolutionTimer();

    // Stops a running loop first, then launches the thread with a new start
    // time; the first call comes at once. A null callback starts nothing.
    void start(Callback callback, uint64_t intervalNs, void *context);
    // Joins the thread. Returns after the current sleep (at most one interval)
    // and the current callback have ended.
    void stop();
    // True from start to stop, also after the callback has ended the loop.
    bool isRunning() const { return running_.load(); }

private:
    void threadMain();
    void tickLoop();

    IMonotonicClock *clock_;
    Callback callback_ = nullptr;
    void *context_ = nullptr;
    uint64_t intervalNs_ = 0;
    std::atomic<bool> running_{false};
    // The last result of the callback.
    std::atomic<bool> keepGoing_{false};
    std::thread thread_;
};
