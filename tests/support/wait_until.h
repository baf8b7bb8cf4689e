#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "foundation/utils_time.h"

// When a polled condition came to hold: after notYetMs, the last poll that
// found it false, and by seenMs, the first that found it true
// (Utils::steadyNowMs).
// An interval between two such moments is only known to lie between the
// closer and the farther ends of the two windows; on a loaded machine a
// poll may wake late, so a test judges each bound on the end that cannot
// pass it wrongly.
struct SeenWindow {
    int64_t notYetMs = 0;
    int64_t seenMs = 0;
};

inline bool waitUntilSeen(const std::function<bool()> &condition, SeenWindow &window,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const int64_t before = Utils::steadyNowMs();
        if (condition()) {
            window.seenMs = Utils::steadyNowMs();
            return true;
        }
        window.notYetMs = before;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Polls a condition every millisecond until it holds or the limit passes.
// The limit is generous on purpose: it bounds a hung test, it does not time one.
inline bool waitUntil(const std::function<bool()> &condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    SeenWindow window;
    return waitUntilSeen(condition, window, limit);
}
