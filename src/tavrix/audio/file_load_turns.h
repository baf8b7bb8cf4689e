#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

class IMonotonicClock;

// Turns for the loads of transmits' audio files (reading a file of up to
// 64 MiB and converting it to the engine's format: bulk work), process-wide
// whatever group or file they serve: at most kMaxRunning run at once, the
// others wait on their own threads in the order they asked, and one whose
// transmit ended meanwhile leaves the line without having read a byte. So
// repeated begins and ends of transmits, on one group or many, never pile
// up loads that each take a core.
//
// A read that the file system holds (a hung network share) cannot be
// cancelled: it keeps its thread, and its turn, until the kernel lets it
// go. So a load that has read for kStalledAfterNs no longer counts among
// the kMaxRunning, and the next in line may start beside it; loads so set
// aside and running ones together are at most kMaxLoads, beyond which the
// line waits for one of them to end. A read held that long waits for the
// file system, not for a core. A conversion does take a core, far longer
// than a read (bench/file_load_bench): a load about to convert says so
// (compute), and converts only while it counts among the kMaxRunning,
// which it then does until it ends.
// Any thread.
class FileLoadTurns {
public:
    static constexpr int32_t kMaxRunning = 2;
    // A whole file at the bound is read from the page cache in well under
    // a second (bench/file_load_bench).
    static constexpr int64_t kStalledAfterNs = int64_t{10} * 1000 * 1000 * 1000;
    static constexpr int32_t kMaxLoads = 8;

    // The process's line, on the system's monotonic clock; never destroyed,
    // so that a load thread still ending at exit finds it.
    static FileLoadTurns &shared();

    // A line of its own, on `clock` (which must outlive it); for tests.
    explicit FileLoadTurns(IMonotonicClock &clock) : clock_(clock) {}
    FileLoadTurns(const FileLoadTurns &) = delete;
    FileLoadTurns &operator=(const FileLoadTurns &) = delete;

    // Waits for a turn: true with one taken (give it back with giveBack and
    // the same flag), false, none taken, once `cancel` holds. A waiter looks
    // at `cancel`, and at the clock, again only when woken: whoever sets the
    // flag calls wakeWaiters (so does a test that moves its clock).
    bool take(const std::atomic<bool> &cancel);
    // With a turn taken: true once the turn counts among the kMaxRunning
    // for as long as it is held (at once when it counts still; a load set
    // aside waits for a counting one to end, before the line), false once
    // `cancel` holds.
    bool compute(const std::atomic<bool> &cancel);
    void giveBack(const std::atomic<bool> &cancel);
    void wakeWaiters();

    // Loads that hold a turn (set aside or not), those of them set aside,
    // and those waiting; for tests.
    int32_t running() const;
    int32_t stalled() const;
    int32_t waiting() const;

private:
    struct Holder {
        const std::atomic<bool> *cancel;
        int64_t sinceNs;
        // Converts: counts until it ends.
        bool computing;
    };

    // With mutex_ held: the holders that still count among the kMaxRunning
    // at `nowNs`, and in `nextStallNs` when the first of them stops counting
    // (INT64_MAX when none will).
    int32_t countingLocked(int64_t nowNs, int64_t &nextStallNs) const;
    // Waits with mutex_ held: until given back, or until nextStallNs on
    // clock_ when a holder will stop counting then.
    void waitLocked(std::unique_lock<std::mutex> &lock, int64_t nowNs, int64_t nextStallNs);

    IMonotonicClock &clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Holder> holders_;
    // Holders set aside that wait in compute: they go before the line.
    int32_t resuming_ = 0;
    // The waiters in the order they asked, each known by its cancel flag.
    std::deque<const std::atomic<bool> *> line_;
};
