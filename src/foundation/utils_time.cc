#include "foundation/utils_time.h"

#include <time.h>

namespace Utils {

namespace {
int64_t readClockNs(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
}  // namespace

int64_t steadyNowNs() { return readClockNs(CLOCK_MONOTONIC); }
int64_t steadyNowMs() { return steadyNowNs() / 1000000LL; }
int64_t utcNowMs() { return readClockNs(CLOCK_REALTIME) / 1000000LL; }
// CLOCK_MONOTONIC does not advance while the system is suspended.
uint64_t unbiasedUptimeMs() { return static_cast<uint64_t>(steadyNowMs()); }

}  // namespace Utils
