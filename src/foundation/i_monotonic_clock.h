#pragma once

#include <cstdint>

// The monotonic clock that timers read and sleep on. Production code uses
// SystemMonotonicClock; tests substitute a manual clock so that schedules can
// be checked without depending on how busy the machine is.
class IMonotonicClock {
public:
    virtual ~IMonotonicClock() = default;

    // Nanoseconds on a clock that never goes backwards.
    virtual int64_t nowNs() = 0;
    // Returns once nowNs() has reached deadlineNs; at once when it already has.
    virtual void sleepUntilNs(int64_t deadlineNs) = 0;

    int64_t nowMs() { return nowNs() / 1000000; }
};
