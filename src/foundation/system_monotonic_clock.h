#pragma once

#include "foundation/i_monotonic_clock.h"

// CLOCK_MONOTONIC, the clock of Utils::steadyNowNs. Stateless and thread-safe.
class SystemMonotonicClock : public IMonotonicClock {
public:
    // The one shared instance that timers use when given no clock; it
    // lasts until the process ends.
    static SystemMonotonicClock &instance();

    int64_t nowNs() override;
    // An absolute sleep (clock_nanosleep with TIMER_ABSTIME): a late wake-up
    // never shifts later deadlines. Resumes after signal interruptions.
    void sleepUntilNs(int64_t deadlineNs) override;
};
