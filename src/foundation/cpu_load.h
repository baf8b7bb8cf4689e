#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/processor_times.h"

namespace Sys {

// The machine's CPU load in percent, measured between two samples of the
// per-processor idle, kernel and user times. sample and update belong to one
// thread (the process monitor's); the loads may be read from any thread.
class CpuLoad {
public:
    static constexpr size_t kMaxProcessors = 128;

    // Fills records indexed by processor number, sets count to one more than the
    // highest number filled; false when the times cannot be read.
    using Reader = std::function<bool(ProcessorTimes *records, size_t capacity, size_t &count)>;

    struct Snapshot {
        uint64_t count = 0;
        uint64_t idle[kMaxProcessors] = {};
        uint64_t kernel[kMaxProcessors] = {};  // includes idle
        uint64_t user[kMaxProcessors] = {};
    };

    // Without a reader the system's own times are read.
    explicit CpuLoad(Reader reader = Reader());
    CpuLoad(const CpuLoad &) = delete;
    CpuLoad &operator=(const CpuLoad &) = delete;
    virtual ~CpuLoad() = default;

    // The mean load of the processors since the previous sample, or -1.0 when
    // there is no previous sample or nothing could be measured.
    double sample();
    // sample, then refreshes the latest and the smoothed load; a failed sample
    // changes nothing.
    void update();

    // -1.0 for a negative x; otherwise min(x, 100) rounded to two decimals,
    // halves away from zero.
    static double roundPercent(double x);

    double getLastLoad() const { return lastLoad_.load(std::memory_order_relaxed); }
    double getSmoothedLoad() const { return smoothedLoad_.load(std::memory_order_relaxed); }
    uint64_t getProcessorCount() const { return processorCount_; }

private:
    Reader reader_;
    bool havePrevious_ = false;
    bool smoothedValid_ = false;
    Snapshot previous_;
    std::atomic<double> lastLoad_{0.0};
    std::atomic<double> smoothedLoad_{0.0};
    uint64_t processorCount_ = 0;
    ProcessorTimes records_[kMaxProcessors];
};

}  // namespace Sys
