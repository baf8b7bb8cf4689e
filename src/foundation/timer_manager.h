#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/tavrix_semaphore.h"
#include "platform/thread_start.h"

class IMonotonicClock;

// One thread, "timerManager", that fires any number of one-shot and repeating
// timers identified by number. Callbacks run on the timer thread with the
// manager's lock released, so they may set and cancel timers; a callback that
// blocks delays every other timer, so callbacks normally only post a task to
// their owner's executor.
//
// A repeating timer is re-armed when its callback returns: its period is the
// interval plus the callback's duration plus the wake-up latency, with no
// catching up.
class TimerManager {
public:
    using Callback = void (*)(uint64_t id, void *context);

    // Without a clock the manager uses the system's monotonic clock.
    explicit TimerManager(IMonotonicClock *clock = nullptr);
    TimerManager(const TimerManager &) = delete;
    TimerManager &operator=(const TimerManager &) = delete;
    virtual ~TimerManager();

    // Discards every timer set so far and launches the thread in
    // `threadClass`: the class of the queue its callbacks post to, so that a
    // post wakes no thread of a higher class per timer (the engine's posts a
    // check per group to engineMainQ). true, doing nothing, while running.
    // False, logged, when the system gives no thread: no timer fires. Call
    // start and stop from one owner thread, never from a timer callback.
    bool start(ThreadClass threadClass);
    // Ends and joins the thread, then discards every timer. Idempotent.
    void stop();
    bool isRunning() const { return running_.load(); }

    // Any thread, also from a callback, before or after start (but start
    // discards earlier timers). The first call comes intervalMs from now.
    // Returns the timer's number: 1 for the first timer, never reused, also
    // across restarts. A null callback sets nothing and returns 0.
    uint64_t setTimer(Callback callback, void *context, uint64_t intervalMs, bool repeat);
    // Any thread, also from a callback. Unknown ids (including a one-shot
    // timer that already fired) are ignored. A timer cancelled before its call
    // began is not called; a call already running on the timer thread is not
    // waited for.
    void cancelTimer(uint64_t id);

    // How long the thread sleeps before its next pass, in milliseconds: a
    // quarter of the time to the nearest future timer (at least 1), 0 when
    // every timer is due, 600000 with none.
    uint64_t nextWaitMs();

private:
    struct TimerRecord {
        uint64_t id = 0;
        Callback callback = nullptr;
        void *context = nullptr;
        uint64_t intervalMs = 0;
        uint64_t dueMs = 0;
        bool repeat = false;
        bool cancelled = false;
    };

    void threadMain();
    uint64_t computeNextWaitMsLocked();
    uint64_t nowMs();

    IMonotonicClock *clock_;
    std::atomic<bool> running_{false};
    std::thread thread_;

    std::mutex mutex_;
    std::map<uint64_t, std::unique_ptr<TimerRecord>> timers_;
    // The timers of timers_ by due time (dueMs, id), so that a pass, a set
    // and a cancel each look at the timers due and the nearest, not at every
    // timer: an engine sets and cancels one per group that hears a talker.
    std::set<std::pair<uint64_t, uint64_t>> byDue_;
    uint64_t lastTimerId_ = 0;
    uint64_t nextWaitMs_ = 0;
    // Records cancelled while the thread may still hold a pointer to them
    // (a repeating timer whose call is under way); freed by the next pass.
    std::vector<std::unique_ptr<TimerRecord>> retiredTimers_;
    // Due one-shot timers taken out of timers_ whose call has not begun yet,
    // so that a cancel from an earlier callback of the same pass still counts.
    std::vector<TimerRecord *> pendingCalls_;

    TavrixSemaphore wakeup_;
};
