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
        const int64_t stallNs = holder.sinceNs + kStalledAfterNs;
        if (nowNs >= stallNs) continue;
        ++counting;
        nextStallNs = std::min(nextStallNs, stallNs);
    }
    return counting;
}

bool FileLoadTurns::take(const std::atomic<bool> &cancel) {
    std::unique_lock<std::mutex> lock(mutex_);
    line_.push_back(&cancel);
    bool granted = false;
    while (!cancel.load()) {
        const int64_t now = clock_.nowNs();
        int64_t nextStallNs = INT64_MAX;
        const bool first = line_.front() == &cancel;
        const bool room = static_cast<int32_t>(holders_.size()) < kMaxLoads;
        const bool counted = countingLocked(now, nextStallNs) < kMaxRunning;
        if (first && room && counted) {
            holders_.push_back({&cancel, now});
            granted = true;
            break;
        }
        if (first && room) {
            // Only the clock frees a turn here when nobody gives one back:
            // woken when the first holder that counts stops counting.
            changed_.wait_for(lock, std::chrono::nanoseconds(std::max<int64_t>(nextStallNs - now, 1000000)));
        } else {
            changed_.wait(lock);
        }
    }
    line_.erase(std::find(line_.begin(), line_.end(), &cancel));
    lock.unlock();
    // The next in line may now be first, or a turn may still be free.
    changed_.notify_all();
    return granted;
}

void FileLoadTurns::giveBack(const std::atomic<bool> &cancel) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto held = std::find_if(holders_.begin(), holders_.end(),
                                       [&cancel](const Holder &holder) { return holder.cancel == &cancel; });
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
