#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class IMonotonicClock;

// One thread, "HRT", that calls a callback on a fixed absolute schedule: at
// the start time and then every interval after it, on the monotonic clock.
// Each deadline is start + n x interval, so the schedule does not drift: a late
// call shortens the next sleep, and missed deadlines are made up by calling the
// callback at once, once per missed tick. The thread takes no lock. It is
// the engine's audio clock, so it runs in ThreadClass::realTime: a callback
// must only count and post, never work at length.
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
    // time, taken here: the first call comes at once, and a thread the
    // system starts late (a core busy with real-time work) makes the calls
    // it missed at once, as it does after any delay, so that the ticks keep
    // the schedule their start set. A null callback starts nothing
    // (true). False, logged, when the system gives no thread: the timer is
    // then stopped (isRunning() false, hasEnded() true) and never calls.
    bool start(Callback callback, uint64_t intervalNs, void *context);
    // Joins the thread. Returns after the current callback has ended (and,
    // on a clock other than the system's, the current sleep).
    void stop();
    // Asks the thread to end without waiting for it: no callback starts
    // after the current sleep. stop() still has to join (at once once
    // hasEnded() is true).
    void requestStop();
    // True while no thread of this timer is inside its loop: before the
    // first start, and once a started thread has left it.
    bool hasEnded() const { return ended_.load(); }
    // True from start to stop, also after the callback has ended the loop.
    bool isRunning() const { return running_.load(); }
    // The clock's time of the last start: the schedule's first tick (0
    // before any start). Any thread.
    int64_t startedNs() const { return startNs_.load(); }
    IMonotonicClock &clock() const { return *clock_; }

private:
    void threadMain();
    void tickLoop();
    // On the system clock a wait that requestStop ends at once; on any other
    // clock that clock's own sleep.
    void sleepUntilNs(int64_t deadlineNs);

    IMonotonicClock *clock_;
    Callback callback_ = nullptr;
    void *context_ = nullptr;
    uint64_t intervalNs_ = 0;
    std::atomic<int64_t> startNs_{0};
    std::atomic<bool> running_{false};
    // The last result of the callback.
    std::atomic<bool> keepGoing_{false};
    std::atomic<bool> ended_{true};
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::thread thread_;
};
