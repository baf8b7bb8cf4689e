/*
 * These tests check the wording of durations, the UTC timestamp format and basic clock readings.
 */
#include "foundation/utils_time.h"

#include <gtest/gtest.h>

TEST(UtilsTime, DurationToText) {
    struct Case {
        uint64_t seconds;
        const char *text;
    };
    // A year counts as 365 days, and units that are zero are left out.
    const Case cases[] = {
        {0, ""},
        {1, "1 second"},
        {59, "59 seconds"},
        {90061, "1 day, 1 hour, 1 minute, 1 second"},
        {1209600, "2 weeks"},
        {31536000ULL + 2 * 86400 + 120, "1 year, 2 days, 2 minutes"},
        {UINT64_MAX, "584942417355 years, 3 weeks, 5 days, 7 hours, 15 seconds"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Utils::durationToText(c.seconds), c.text) << c.seconds;
    }
}

TEST(UtilsTime, IsoUtcTimestampFromTicks) {
    struct Case {
        int64_t ticks;
        const char *text;
    };
    // Ticks are 100 ns, so ten million make a second. Negative ticks round down: -1 falls in the
    // last second of 1969.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {9999999, "1970-01-01T00:00:00.000Z"},  // milliseconds always .000
        {16094592000000000LL, "2021-01-01T00:00:00.000Z"},
        {16094592000000000LL + 863990000000LL, "2021-01-01T23:59:59.000Z"},
        {-1, "1969-12-31T23:59:59.000Z"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Utils::isoUtcTimestamp(c.ticks), c.text) << c.ticks;
    }
}

TEST(UtilsTime, ClocksMove) {
    int64_t ns = Utils::steadyNowNs();
    // Two readings may be equal, so this cannot demand a strict increase.
    EXPECT_GE(Utils::steadyNowNs(), ns);
    EXPECT_GT(Utils::utcNowMs(), 1600000000000LL);
}
