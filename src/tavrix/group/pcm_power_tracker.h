#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <mutex>

// The power of the newest samples of a 16-bit PCM stream: the mean of the
// squares of the last kWindowSize samples, kept as a running sum so that
// feeding costs a few operations per sample. A plain mean of the samples
// would average any audio to about 0, so the squares are what is summed.
//
// A tracker is off until switched on; switching on or off starts over with
// an empty window. Any thread: audio threads feed it while "engineMainQ"
// switches and reads it, under one small lock. A tracker that is off costs
// its feeders one atomic read: every bridged frame passes here, and trackers
// are off unless a host asks for power levels.
class PcmPowerTracker {
public:
    static constexpr size_t kWindowSize = 500;

    // on: starts an empty window when it was off (no change when on); off:
    // drops the window.
    void setOn(bool on);
    bool isOn() const;
    // Adds the samples when on; ignored when off.
    void add(const int16_t *samples, size_t count);
    // Mean of the squares over the samples in the window; 0.0 when off or
    // nothing was added yet.
    double average() const;

private:
    void clearLocked();

    mutable std::mutex mutex_;
    // Written under mutex_; read without it only to pass over an off tracker.
    std::atomic<bool> on_{false};
    // Squares in the window, their sum and how many there are.
    uint64_t sum_ = 0;
    uint64_t count_ = 0;
    size_t nextIndex_ = 0;
    int16_t samples_[kWindowSize] = {};
};
