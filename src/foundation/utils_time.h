#pragma once

#include <cstdint>
#include <string>

namespace Utils {

// Monotonic clock: the clock of every time-out, age and rate. Lock-free.
int64_t steadyNowMs();
int64_t steadyNowNs();
// Wall clock, milliseconds since 1970-01-01 UTC.
int64_t utcNowMs();
// Milliseconds since boot, not counting time asleep.
uint64_t unbiasedUptimeMs();

}  // namespace Utils
