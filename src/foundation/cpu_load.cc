/*
 * Turns cumulative per-processor time counters into a load percentage by subtracting the previous
 * snapshot from the current one and averaging the processors that can be compared. update drives
 * sample, rounds its result and publishes the latest and the smoothed load through relaxed
 * atomics, while the snapshot and the record buffer stay plain fields of the sampling thread. The
 * first successful read only sets the baseline, so a load can appear from the second one on.
 */
#include "foundation/cpu_load.h"

#include <cmath>

namespace Sys {

namespace {
constexpr double kSmoothingKeep = 0.8;
}  // namespace

CpuLoad::CpuLoad(Reader reader) : reader_(std::move(reader)) {
    if (!reader_) {
        reader_ = [](ProcessorTimes *records, size_t capacity, size_t &count) {
            return platformReadProcessorTimes(records, capacity, count);
        };
    }
    processorCount_ = platformProcessorCount();
}

double CpuLoad::roundPercent(double x) {
    if (x < 0.0) {
        return -1.0;
    }
    return std::round(std::fmin(x, 100.0) * 100.0) / 100.0;
}

double CpuLoad::sample() {
    size_t count = 0;
    // Cleared so that a processor the reader skips shows zeros, which the comparison below leaves
    // out, and not the times of an earlier pass.
    for (ProcessorTimes &r : records_) {
        r = ProcessorTimes{};
    }
    if (!reader_(records_, kMaxProcessors, count)) {
        return -1.0;
    }
    if (count > kMaxProcessors) {
        count = kMaxProcessors;
    }
    if (count == 0) {
        return -1.0;
    }
    Snapshot now;
    now.count = count;
    for (size_t i = 0; i < count; ++i) {
        now.idle[i] = records_[i].idle;
        now.kernel[i] = records_[i].kernel;
        now.user[i] = records_[i].user;
    }

    double result = -1.0;
    if (havePrevious_) {
        double sum = 0.0;
        int measured = 0;
        for (size_t i = 0; i < count; ++i) {
            uint64_t totalNow = now.kernel[i] + now.user[i];
            uint64_t totalBefore = previous_.kernel[i] + previous_.user[i];
            // A processor that was offline last time, or whose counters went
            // back, has no meaningful difference.
            if (totalBefore == 0 || totalNow <= totalBefore || now.idle[i] < previous_.idle[i]) {
                continue;
            }
            // Kernel time includes idle, so kernel plus user is the whole elapsed time: kernel
            // +80, user +20 and idle +60 give total 100 and busy 40, a load of 40 %. Idle growing
            // past the total would wrap the unsigned subtraction, hence the 0.
            uint64_t total = totalNow - totalBefore;
            uint64_t idle = now.idle[i] - previous_.idle[i];
            uint64_t busy = idle >= total ? 0 : total - idle;
            sum += static_cast<double>(busy) * 100.0 / static_cast<double>(total);
            ++measured;
        }
        if (measured > 0) {
            result = sum / measured;
        }
    }
    havePrevious_ = true;
    previous_ = now;
    return result;
}

void CpuLoad::update() {
    double x = sample();
    if (x < 0.0 || !std::isfinite(x)) {
        return;
    }
    x = roundPercent(x);
    lastLoad_.store(x, std::memory_order_relaxed);
    if (smoothedValid_) {
        double s = smoothedLoad_.load(std::memory_order_relaxed);
        // A smoothed 50 followed by a sample of 100 gives 50 x 0.8 + 100 x 0.2 = 60.
        smoothedLoad_.store(roundPercent(s * kSmoothingKeep + x * (1.0 - kSmoothingKeep)), std::memory_order_relaxed);
    } else {
        smoothedLoad_.store(x, std::memory_order_relaxed);
        smoothedValid_ = true;
    }
}

}  // namespace Sys
