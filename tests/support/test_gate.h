#pragma once

#include <condition_variable>
#include <mutex>

// Holds a thread (typically an executor's worker) inside a task until the
// test opens it, so that work can be queued while the worker is busy.
class TestGate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        condition_.notify_all();
    }
    // Marks the gate as reached and blocks until it is open.
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        condition_.notify_all();
        condition_.wait(lock, [this] { return open_; });
    }
    void waitEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return entered_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool open_ = false;
    bool entered_ = false;
};
