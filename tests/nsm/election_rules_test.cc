/*
 * Checks how token ranges are parsed from text and how a decision command's output is read as yes
 * or no.
 */
#include "nsm/election_rules.h"

#include <gtest/gtest.h>

namespace {

TEST(ElectionRulesTest, TokenRanges) {
    // With the same low end, a span of 1000 passes and 999 fails. A low end of 0 is refused
    // however wide the span.
    struct Case {
        const char *text;
        bool valid;
        int32_t low;
        int32_t high;
    } cases[] = {
        {"1000-2000", true, 1000, 2000},       {"1000-1999", false, 0, 0},
        {" 2000000-3000000\r\n", true, 2000000, 3000000}, {"2000-1000", false, 0, 0},
        {"0-5000", false, 0, 0},               {"abc-5000", false, 0, 0},
        {"1000 - 9000x", true, 1000, 9000},    {"99999999999-1", false, 0, 0},
        {"5000", false, 0, 0},                 {"", false, 0, 0},
    };
    for (const Case &c : cases) {
        nsm::TokenRange range;
        // Stops at the first mismatch, so the bounds below are read only after a successful parse.
        ASSERT_EQ(nsm::parseTokenRange(c.text, range), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(range.low, c.low);
            EXPECT_EQ(range.high, c.high);
        }
    }
}

TEST(ElectionRulesTest, DecisionAnswers) {
    EXPECT_TRUE(nsm::outputAllows("1\r\n"));
    EXPECT_TRUE(nsm::outputAllows(" 1 "));
    EXPECT_TRUE(nsm::outputAllows("1abc"));
    EXPECT_FALSE(nsm::outputAllows("2"));
    EXPECT_FALSE(nsm::outputAllows(""));
    EXPECT_FALSE(nsm::outputAllows("yes"));
    EXPECT_EQ(nsm::trimCommandAnswer(" 1\r\n"), "1");
    EXPECT_EQ(nsm::trimCommandAnswer("\t0 \t\n"), "0");
    EXPECT_EQ(nsm::trimCommandAnswer("\r\n"), "");
    // A leading line break stays, though leading spaces and tabs go.
    EXPECT_EQ(nsm::trimCommandAnswer("\n1"), "\n1");
}

}  // namespace
