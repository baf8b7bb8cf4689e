/*
 * Turns two running counters into per-second rates and smoothed averages, one step per call. Each
 * call takes the time and counts left by the previous one as its baseline, so the caller passes
 * running totals, not differences.
 */
#include "bridge/status_report_rates.h"

#include <algorithm>

namespace {

// A counter that moved backwards (never expected) counts as no change
// rather than a wrapped, enormous rate.
uint64_t countSince(uint64_t now, uint64_t before) { return now >= before ? now - before : 0; }

}  // namespace

void StatusReportRates::update(int64_t nowMs, uint64_t healthCheckCount, uint64_t opsCount) {
    if (lastRateUpdateMs != 0) {
        const double seconds =
            std::max(kMinIntervalSeconds, static_cast<double>(nowMs - lastRateUpdateMs) / 1000.0);
        // After 9 whole seconds of samples alpha is 2 / 10 = 0.2, so a new rate of 15 moves an
        // average of 10 to 11.
        const double alpha = 2.0 / (static_cast<double>(rateSampleSeconds) + 1.0);

        healthCheckRate = static_cast<double>(countSince(healthCheckCount, healthCheckCountAtLastRate)) / seconds;
        healthCheckCountAtLastRate = healthCheckCount;
        healthCheckRateEma += (healthCheckRate - healthCheckRateEma) * alpha;

        opsRate = static_cast<double>(countSince(opsCount, opsCountAtLastRate)) / seconds;
        opsCountAtLastRate = opsCount;
        opsRateEma += (opsRate - opsRateEma) * alpha;

        // The cast cuts the fraction: an interval of 2.7 s adds 2.
        rateSampleSeconds += static_cast<uint64_t>(seconds);
        if (rateSampleSeconds > kMaxSampleSeconds) {
            rateSampleSeconds = kSampleSecondsRestart;
        }
    }
    lastRateUpdateMs = nowMs;
}
