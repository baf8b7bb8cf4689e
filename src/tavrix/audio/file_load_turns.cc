#include "tavrix/audio/file_load_turns.h"

#include <algorithm>

FileLoadTurns &FileLoadTurns::shared() {
    static FileLoadTurns *turns = new FileLoadTurns;
    return *turns;
}

bool FileLoadTurns::take(const std::atomic<bool> &cancel) {
    std::unique_lock<std::mutex> lock(mutex_);
    line_.push_back(&cancel);
    changed_.wait(lock, [this, &cancel] {
        return cancel.load() || (running_ < kMaxRunning && line_.front() == &cancel);
    });
    line_.erase(std::find(line_.begin(), line_.end(), &cancel));
    const bool granted = !cancel.load();
    if (granted) ++running_;
    lock.unlock();
    // The next in line may now be first, or a turn may still be free.
    changed_.notify_all();
    return granted;
}

void FileLoadTurns::giveBack() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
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
    return running_;
}

int32_t FileLoadTurns::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int32_t>(line_.size());
}
