/*
 * Takes steady-clock readings at start and stop and subtracts them on request, reading the clock
 * afresh while still running.
 */
#include "foundation/stopwatch.h"

#include "foundation/utils_time.h"

namespace Utils {

Stopwatch::Stopwatch(bool autoStart) {
    if (autoStart) {
        restart();
    }
}

void Stopwatch::restart() {
    beginNs_ = static_cast<uint64_t>(steadyNowNs());
    stopNs_ = 0;
    running_ = true;
}

void Stopwatch::stop() {
    running_ = false;
    stopNs_ = static_cast<uint64_t>(steadyNowNs());
}

double Stopwatch::elapsedNs() const {
    // Once stopped, the span stays fixed; with autoStart false and no calls yet, both readings are
    // 0, giving 0.
    uint64_t end = running_ ? static_cast<uint64_t>(steadyNowNs()) : stopNs_;
    return static_cast<double>(end) - static_cast<double>(beginNs_);
}

}  // namespace Utils
