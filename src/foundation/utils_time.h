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

// "1 day, 1 hour, 1 minute, 1 second": years of 365 days, weeks, days,
// hours, minutes and seconds, zero units left out; 0 gives the empty text.
std::string durationToText(uint64_t seconds);

// Ticks are 100-nanosecond units since 1970-01-01 UTC; the whole seconds
// are written as "YYYY-MM-DDTHH:MM:SS.000Z" (the milliseconds are always
// ".000"). The empty text when the time cannot be represented.
std::string isoUtcTimestamp(int64_t ticks);

}  // namespace Utils
