/*
 * Keeps a relay link's open requests in a map keyed by id until each is answered, expired or
 * cleared. Nothing here runs on its own: a passed deadline takes effect only when expire is
 * called.
 */
#include "relay/transaction_manager.h"

#include <vector>

#include "foundation/utils_time.h"

uint32_t TransactionManager::add(Callback callback, Leaf *link, uint32_t timeoutMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t id;
    do {
        id = ++counter_;
    } while (id == 0 || pending_.count(id) != 0);
    pending_[id] = Transaction{id, callback, link, Utils::steadyNowMs() + static_cast<int64_t>(timeoutMs)};
    return id;
}

void TransactionManager::complete(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(id);
}

void TransactionManager::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
}

void TransactionManager::expire() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty()) {
        return;
    }
    const int64_t now = Utils::steadyNowMs();
    std::vector<uint32_t> fired;
    for (const auto &entry : pending_) {
        // A deadline equal to now counts as passed, so a timeout of 0 fires at the next expire.
        if (entry.second.deadlineMs <= now) {
            fired.push_back(entry.first);
            if (entry.second.callback != nullptr) {
                entry.second.callback(entry.first, entry.second.link);
            }
        }
    }
    // Erasing inside the loop above would invalidate its iterator, so ids are collected first.
    for (uint32_t id : fired) {
        pending_.erase(id);
    }
}

size_t TransactionManager::pendingCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}
