#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>

// A fixed ring of Capacity samples that keeps the newest ones: a write that
// does not fit beside the held samples drops the oldest. One mutex guards
// every access; the *Locked members expect the caller to hold mutex() so
// that a decision and the read it leads to happen under one lock.
template <typename T, size_t Capacity>
class SafeRingBuffer {
public:
    static constexpr size_t kCapacity = Capacity;

    SafeRingBuffer() = default;
    virtual ~SafeRingBuffer() = default;
    SafeRingBuffer(const SafeRingBuffer &) = delete;
    SafeRingBuffer &operator=(const SafeRingBuffer &) = delete;

    std::mutex &mutex() { return mutex_; }

    void write(const T *samples, size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        writeLocked(samples, n);
    }
    // False (nothing read) without a destination, for n 0, or when fewer
    // than n samples are held.
    bool read(T *destination, size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        return readLocked(destination, n);
    }
    uint64_t held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        clearLocked();
    }

    void writeLocked(const T *samples, size_t n) {
        if (samples == nullptr || n == 0) return;
        if (n > Capacity) {
            // Only the newest Capacity samples of the block can survive.
            samples += n - Capacity;
            n = Capacity;
        }
        size_t done = 0;
        while (done < n) {
            const size_t chunk = std::min(n - done, Capacity - static_cast<size_t>(writePosition_));
            std::copy(samples + done, samples + done + chunk, samples_ + writePosition_);
            writePosition_ = (writePosition_ + chunk) % Capacity;
            done += chunk;
        }
        if (held_ + n > Capacity) {
            const uint64_t excess = held_ + n - Capacity;
            readPosition_ = (readPosition_ + excess) % Capacity;
            held_ = Capacity;
        } else {
            held_ += n;
        }
    }
    bool readLocked(T *destination, size_t n) {
        if (destination == nullptr || n == 0 || held_ < n) return false;
        size_t done = 0;
        while (done < n) {
            const size_t chunk = std::min(n - done, Capacity - static_cast<size_t>(readPosition_));
            std::copy(samples_ + readPosition_, samples_ + readPosition_ + chunk, destination + done);
            readPosition_ = (readPosition_ + chunk) % Capacity;
            done += chunk;
        }
        held_ -= n;
        return true;
    }
    uint64_t heldLocked() const { return held_; }
    // Drops the n oldest samples held (all of them when fewer are held).
    void dropOldestLocked(uint64_t n) {
        n = std::min(n, held_);
        readPosition_ = (readPosition_ + n) % Capacity;
        held_ -= n;
    }
    void clearLocked() {
        writePosition_ = 0;
        readPosition_ = 0;
        held_ = 0;
    }

private:
    uint64_t writePosition_ = 0;
    uint64_t readPosition_ = 0;
    uint64_t held_ = 0;
    T samples_[Capacity] = {};
    std::mutex mutex_;
};
