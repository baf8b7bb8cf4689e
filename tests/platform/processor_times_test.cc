/*
 * Checks the parser of per-processor times on fixed texts and the reader on the running system; a
 * line fills the record with its processor's number.
 */
#include "platform/processor_times.h"

#include <gtest/gtest.h>

namespace {

TEST(ProcessorTimes, ParsesPerProcessorLinesByNumber) {
    const char *text =
        "cpu  10 20 30 40 50 60 70 80 0 0\n"
        "cpu0 1 2 3 4 5 6 7 8 9 10\n"
        "cpu2 100 0 200 300 0 0 0 0\n"
        "cpu3 1 1 1\n"  // too short: ignored
        "cpu200 1 1 1 1\n"  // beyond capacity: ignored
        "intr 12345\n"
        "ctxt 99";
    ProcessorTimes records[4];
    size_t count = 99;
    // The count is the highest number kept plus one, not the number of lines: cpu0 and cpu2 give
    // 3, and record 1 stays zero.
    ASSERT_TRUE(platformParseProcessorTimes(text, records, 4, count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(records[0].user, 1u + 2u);
    EXPECT_EQ(records[0].idle, 4u + 5u);
    // Kernel time includes idle time: 3 + 6 + 7 + 8 + 4 + 5 = 33. The last two fields, 9 and 10,
    // are left out.
    EXPECT_EQ(records[0].kernel, 3u + 6u + 7u + 8u + 4u + 5u);
    EXPECT_EQ(records[1].kernel + records[1].user + records[1].idle, 0u);
    EXPECT_EQ(records[2].user, 100u);
    EXPECT_EQ(records[2].kernel, 500u);
    EXPECT_EQ(records[3].kernel, 0u);
}

TEST(ProcessorTimes, RejectsTextWithoutProcessors) {
    ProcessorTimes records[2];
    // Not 0, so that a failed parse has to reset it.
    size_t count = 7;
    for (const char *text : {"", "cpu 1 2 3 4\n", "cpux 1 2 3 4", "garbage\n\n", "cpu0 x y z w"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(platformParseProcessorTimes(text, records, 2, count));
        EXPECT_EQ(count, 0u);
    }
    EXPECT_FALSE(platformParseProcessorTimes(nullptr, records, 2, count));
}

TEST(ProcessorTimes, ReadsTheSystem) {
    ProcessorTimes records[128];
    size_t count = 0;
    ASSERT_TRUE(platformReadProcessorTimes(records, 128, count));
    EXPECT_GE(count, 1u);
    EXPECT_GT(records[0].kernel + records[0].user, 0u);
    EXPECT_GE(platformProcessorCount(), 1u);
}

}  // namespace
