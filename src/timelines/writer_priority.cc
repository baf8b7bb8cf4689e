/*
 * Keeps a mutex-guarded count of announced writes: each Write raises it when built and lowers it
 * when destroyed, and waitForWrites sleeps until it is zero.
 */
#include "timelines/writer_priority.h"

WriterPriority &WriterPriority::instance() {
    static WriterPriority priority;
    return priority;
}

WriterPriority::Write::Write() { instance().arrive(); }

WriterPriority::Write::~Write() { instance().leave(); }

void WriterPriority::waitForWrites() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return writers_ == 0; });
}

void WriterPriority::arrive() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++writers_;
}

void WriterPriority::leave() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --writers_;
    }
    // Notified after the mutex is released, so a woken query can take it at once.
    idle_.notify_all();
}
