/*
 * Runs closures one at a time in posting order: callers append under the mutex, the worker pops
 * from the front and, once stopping, leaves only when the queue is empty, so destruction first
 * runs what is still queued.
 */
#pragma once

// The baseline the queue benchmarks compare against: one worker thread over a
// mutex, a condition variable and a deque of std::function.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class BareQueue {
public:
    BareQueue() : worker_([this] { run(); }) {}
    ~BareQueue() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        condition_.notify_one();
        worker_.join();
    }

    void post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(fn));
        }
        condition_.notify_one();
    }

    // Called from a task on this same queue, it would block the worker forever.
    void postAndWait(std::function<void()> fn) {
        std::mutex doneMutex;
        std::condition_variable doneCondition;
        bool done = false;
        post([&] {
            fn();
            std::lock_guard<std::mutex> lock(doneMutex);
            done = true;
            // Notified under the lock, so the waiter cannot return and destroy these stack objects
            // during the call.
            doneCondition.notify_one();
        });
        std::unique_lock<std::mutex> lock(doneMutex);
        doneCondition.wait(lock, [&] { return done; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            condition_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            std::function<void()> fn = std::move(queue_.front());
            queue_.pop_front();
            // Unlocked while the task runs, so that it can post here itself.
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    // Declared last: the thread starts during construction and uses the members above.
    std::thread worker_;
};
