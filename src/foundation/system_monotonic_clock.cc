#include "foundation/system_monotonic_clock.h"

#include <errno.h>
#include <time.h>

#include "foundation/utils_time.h"

SystemMonotonicClock &SystemMonotonicClock::instance() {
    // Never destroyed: a host that returns from main without shutting the
    // library down leaves its threads reading the time while the process
    // destroys its static objects and the library's exit hook stops them.
    static SystemMonotonicClock *const clock = new SystemMonotonicClock();
    return *clock;
}

int64_t SystemMonotonicClock::nowNs() { return Utils::steadyNowNs(); }

void SystemMonotonicClock::sleepUntilNs(int64_t deadlineNs) {
    if (deadlineNs <= 0) {
        return;
    }
    struct timespec deadline;
    deadline.tv_sec = static_cast<time_t>(deadlineNs / 1000000000LL);
    deadline.tv_nsec = static_cast<long>(deadlineNs % 1000000000LL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}
