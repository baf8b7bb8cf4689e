#pragma once

#include <cstdint>

// The per-second rates of the status report (health probes, executed tasks
// of the main queue) and their exponential smoothing. Every report build and
// both writers share one instance, so each computation restarts the
// interval of the others. Not synchronised: the bridge server's main queue
// owns it.
class StatusReportRates {
public:
    // One computation at nowMs (monotonic) from the current counts. The first
    // only records the time; the next smooths with alpha 2 / (seconds so far
    // + 1), so the smoothing slows as samples accumulate.
    void update(int64_t nowMs, uint64_t healthCheckCount, uint64_t opsCount);

    uint64_t healthCheckCountAtLastRate = 0;
    double healthCheckRate = 0.0;
    double healthCheckRateEma = 0.0;
    uint64_t opsCountAtLastRate = 0;
    double opsRate = 0.0;
    double opsRateEma = 0.0;
    // Whole seconds fed into the smoothing; wraps to kSampleSecondsRestart
    // past kMaxSampleSeconds so that the smoothing never freezes.
    uint64_t rateSampleSeconds = 0;
    // 0 = no computation yet.
    int64_t lastRateUpdateMs = 0;

    static constexpr uint64_t kMaxSampleSeconds = 30000;
    static constexpr uint64_t kSampleSecondsRestart = 10000;
    // Two reports within the same millisecond still give a finite rate.
    static constexpr double kMinIntervalSeconds = 0.001;
};
