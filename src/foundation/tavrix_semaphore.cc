/*
 * A flag under a mutex carries the signal, so a notify that comes before the wait is not lost.
 */
#include "foundation/tavrix_semaphore.h"

#include <chrono>

void TavrixSemaphore::notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    condition_.notify_one();
}

void TavrixSemaphore::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate sends a spurious wake-up back to sleep.
    condition_.wait(lock, [this] { return signalled_; });
    signalled_ = false;
}

void TavrixSemaphore::waitFor(int32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (timeoutMs > 0) {
        condition_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return signalled_; });
    }
    // Still under the lock, so a notify after this stays pending for the next wait.
    signalled_ = false;
}

void TavrixSemaphore::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}
