/*
 * Admits file loads in order through one mutex and one condition variable. A load calls take,
 * reads, calls compute before converting, and ends with giveBack; its cancel flag's address
 * identifies it throughout, so each load needs a flag of its own that outlives its turn. Nothing
 * marks a holder as stalled: that is worked out from the clock at each look. Two reads begun at 0
 * s therefore let a third start at 10 s.
 */
#include "tavrix/audio/file_load_turns.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "foundation/system_monotonic_clock.h"

FileLoadTurns &FileLoadTurns::shared() {
    static FileLoadTurns *turns = new FileLoadTurns(SystemMonotonicClock::instance());
    return *turns;
}

int32_t FileLoadTurns::countingLocked(int64_t nowNs, int64_t &nextStallNs) const {
    int32_t counting = 0;
    nextStallNs = INT64_MAX;
    for (const Holder &holder : holders_) {
        // A converting holder counts whatever its age and adds no stall time, since only giveBack
        // ends its claim.
        if (holder.computing) {
            ++counting;
            continue;
        }
        const int64_t stallNs = holder.sinceNs + kStalledAfterNs;
        if (nowNs >= stallNs) continue;
        ++counting;
        nextStallNs = std::min(nextStallNs, stallNs);
    }
    return counting;
}

void FileLoadTurns::waitLocked(std::unique_lock<std::mutex> &lock, int64_t nowNs, int64_t nextStallNs) {
    if (nextStallNs == INT64_MAX) {
        changed_.wait(lock);
        return;
    }
    // Only the clock frees a turn here when nobody gives one back: woken
    // when the first holder that counts stops counting.
    changed_.wait_for(lock, std::chrono::nanoseconds(std::max<int64_t>(nextStallNs - nowNs, 1000000)));
}

bool FileLoadTurns::take(const std::atomic<bool> &cancel) {
    std::unique_lock<std::mutex> lock(mutex_);
    line_.push_back(&cancel);
    bool granted = false;
    while (!cancel.load()) {
        const int64_t now = clock_.nowNs();
        int64_t nextStallNs = INT64_MAX;
        const bool first = line_.front() == &cancel && resuming_ == 0;
        const bool room = static_cast<int32_t>(holders_.size()) < kMaxLoads;
        const bool counted = countingLocked(now, nextStallNs) < kMaxRunning;
        if (first && room && counted) {
            // The stall time runs from the grant, so time spent in line is not held against the
            // read.
            holders_.push_back({&cancel, now, false});
            granted = true;
            break;
        }
        // The clock can help only the first in line with room under kMaxLoads; the others sleep
        // until notified.
        waitLocked(lock, now, first && room ? nextStallNs : INT64_MAX);
    }
    line_.erase(std::find(line_.begin(), line_.end(), &cancel));
    lock.unlock();
    // The next in line may now be first, or a turn may still be free.
    changed_.notify_all();
    return granted;
}

bool FileLoadTurns::compute(const std::atomic<bool> &cancel) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto holder = [this, &cancel] {
        return std::find_if(holders_.begin(), holders_.end(),
                            [&cancel](const Holder &held) { return held.cancel == &cancel; });
    };
    if (holder() == holders_.end()) return false;
    bool counts = false;
    bool waited = false;
    while (!cancel.load()) {
        const int64_t now = clock_.nowNs();
        // Looked up anew on each pass, because the wait releases the mutex and other loads may add
        // or erase holders, which invalidates iterators.
        const auto held = holder();
        // A holder that still counts needs no free place: marking it leaves the number counted
        // unchanged.
        if (held->computing || now < held->sinceNs + kStalledAfterNs) {
            held->computing = true;
            counts = true;
            break;
        }
        int64_t nextStallNs = INT64_MAX;
        if (countingLocked(now, nextStallNs) < kMaxRunning) {
            held->computing = true;
            counts = true;
            break;
        }
        // Raised once per call, however often it wakes; while it is above zero, take grants
        // nothing.
        if (!waited) ++resuming_;
        waited = true;
        waitLocked(lock, now, nextStallNs);
    }
    if (waited) --resuming_;
    lock.unlock();
    // The line may go on once no holder set aside waits to count.
    if (waited) changed_.notify_all();
    // False leaves the turn held, so the caller must still call giveBack.
    return counts;
}

void FileLoadTurns::giveBack(const std::atomic<bool> &cancel) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto held = std::find_if(holders_.begin(), holders_.end(),
                                       [&cancel](const Holder &holder) { return holder.cancel == &cancel; });
        // Giving back a turn that was never taken changes nothing.
        if (held != holders_.end()) holders_.erase(held);
    }
    changed_.notify_all();
}

void FileLoadTurns::wakeWaiters() {
    // Taken and let go, so that a waiter between its look at the flag and
    // its wait cannot miss the flag set before this call.
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
}

int32_t FileLoadTurns::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int32_t>(holders_.size());
}

int32_t FileLoadTurns::stalled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t nextStallNs = 0;
    return static_cast<int32_t>(holders_.size()) - countingLocked(clock_.nowNs(), nextStallNs);
}

int32_t FileLoadTurns::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int32_t>(line_.size());
}
