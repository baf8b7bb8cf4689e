#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls a condition every millisecond until it holds or the limit passes.
// The limit is generous on purpose: it bounds a hung test, it does not time one.
inline bool waitUntil(const std::function<bool()> &condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
