#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

// An ordered, thread-safe list of call names, shared by several doubles so
// that a test can check the order of calls across objects.
class CallJournal {
public:
    void add(const std::string &call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    size_t count(const std::string &call) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};
