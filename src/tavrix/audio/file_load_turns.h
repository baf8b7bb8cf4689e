#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

// Turns for the loads of transmits' audio files (reading a file of up to
// 64 MiB and converting it to the engine's format: bulk work), process-wide
// whatever group or file they serve: at most kMaxRunning run at once, the
// others wait on their own threads in the order they asked, and one whose
// transmit ended meanwhile leaves the line without having read a byte. So
// repeated begins and ends of transmits, on one group or many, never pile
// up loads that each hold a file's worth of memory and a core.
// Any thread.
class FileLoadTurns {
public:
    static constexpr int32_t kMaxRunning = 2;

    // The process's line; never destroyed, so that a load thread still
    // ending at exit finds it.
    static FileLoadTurns &shared();

    // Waits for a turn: true with one taken (give it back with giveBack),
    // false, none taken, once `cancel` holds. A waiter looks at `cancel`
    // again only when woken: whoever sets it calls wakeWaiters.
    bool take(const std::atomic<bool> &cancel);
    void giveBack();
    void wakeWaiters();

    // What runs and waits now; for tests.
    int32_t running() const;
    int32_t waiting() const;

private:
    FileLoadTurns() = default;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int32_t running_ = 0;
    // The waiters in the order they asked, each known by its cancel flag.
    std::deque<const std::atomic<bool> *> line_;
};
