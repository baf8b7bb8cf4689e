/*
 * Serialises stopping with registering and removing wake callbacks, all under one mutex.
 */
#include "timelines/query_stop.h"

#include <utility>

void QueryStop::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
    for (const auto &wake : wakes_) wake();
}

QueryStop::Waiting::Waiting(QueryStop *stop, std::function<void()> wake) : stop_(stop) {
    if (stop_ == nullptr) return;
    std::lock_guard<std::mutex> lock(stop_->mutex_);
    entry_ = stop_->wakes_.insert(stop_->wakes_.end(), std::move(wake));
    // An entry inserted before stop() took the lock is woken there, a later one here, never both.
    if (stop_->stopped()) (*entry_)();
}

QueryStop::Waiting::~Waiting() {
    if (stop_ == nullptr) return;
    // Waits out a running stop(), so no wake outlives its Waiting.
    std::lock_guard<std::mutex> lock(stop_->mutex_);
    stop_->wakes_.erase(entry_);
}
