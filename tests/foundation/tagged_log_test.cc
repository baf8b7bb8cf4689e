#include "foundation/tagged_log.h"

#include <gtest/gtest.h>

#include "support/recording_logger.h"

namespace {

inline constexpr char kFloodTag[] = "Flood";
using FloodLog = TaggedLog<kFloodTag>;

// A flood of one outside line writes it once per window, whatever the count;
// a different line is judged on its own.
TEST(TaggedLog, RepeatedLinesAreHeldBackPerFormat) {
    RecordingLogger logger;
    logger.install();
    logger.setLevel(kLogDebug);
    for (int i = 0; i < 10000; ++i) FloodLog::errorRepeated("unsupported op %d", i);
    FloodLog::warningRepeated("bad frame from %s", "peer");
    const auto flood = logger.linesContaining("unsupported op");
    ASSERT_EQ(flood.size(), 1u);
    EXPECT_EQ(flood[0].text, "unsupported op 0");
    EXPECT_EQ(flood[0].level, kLogError);
    EXPECT_EQ(flood[0].tag, "Flood");
    EXPECT_EQ(logger.count("bad frame from peer"), 1u);
}

// A test reading lines is not robbed of them by what an earlier test wrote:
// installing a logger starts the window afresh.
TEST(TaggedLog, InstallingALoggerForgetsEarlierLines) {
    {
        RecordingLogger first;
        first.install();
        FloodLog::warningRepeated("peer %s said hello", "a");
    }
    RecordingLogger second;
    second.install();
    FloodLog::warningRepeated("peer %s said hello", "b");
    EXPECT_EQ(second.count("peer b said hello"), 1u);
}

}  // namespace
