#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// An auto-reset wake-up signal. Any number of notify calls made while nobody
// waits leave one pending notification; a wait consumes it.
class TavrixSemaphore {
public:
    TavrixSemaphore() = default;
    TavrixSemaphore(const TavrixSemaphore &) = delete;
    TavrixSemaphore &operator=(const TavrixSemaphore &) = delete;
    virtual ~TavrixSemaphore() = default;

    void notify();
    void wait();
    // Waits at most timeoutMs (returns at once for 0 or less) and clears the
    // pending notification either way; callers re-examine their own state.
    void waitFor(int32_t timeoutMs);
    // Clears a pending notification without waiting.
    void reset();

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool signalled_ = false;
};
