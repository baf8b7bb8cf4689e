#include "foundation/utils_time.h"

#include <stdio.h>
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

std::string durationToText(uint64_t seconds) {
    struct Unit {
        uint64_t seconds;
        const char *format;
    };
    static const Unit kUnits[] = {
        {31536000ULL, "%llu year%s"}, {604800ULL, "%llu week%s"}, {86400ULL, "%llu day%s"},
        {3600ULL, "%llu hour%s"},     {60ULL, "%llu minute%s"},   {1ULL, "%llu second%s"},
    };
    std::string text;
    uint64_t rest = seconds;
    for (const Unit &unit : kUnits) {
        uint64_t count = rest / unit.seconds;
        rest %= unit.seconds;
        if (count == 0) {
            continue;
        }
        char part[64];
        snprintf(part, sizeof(part), unit.format, static_cast<unsigned long long>(count), count == 1 ? "" : "s");
        if (!text.empty()) {
            text += ", ";
        }
        text += part;
    }
    return text;
}

std::string isoUtcTimestamp(int64_t ticks) {
    // Floor division, so that a tick before 1970 still lands in its second.
    int64_t seconds = ticks / 10000000LL;
    if (ticks % 10000000LL < 0) {
        seconds -= 1;
    }
    time_t t = static_cast<time_t>(seconds);
    struct tm utc;
    if (gmtime_r(&t, &utc) == nullptr) {
        return std::string();
    }
    char text[64];
    snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.000Z", utc.tm_year + 1900, utc.tm_mon + 1,
             utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

}  // namespace Utils
