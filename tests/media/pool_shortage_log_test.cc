#include "media/pool_shortage_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/recording_logger.h"

namespace {

// A dry pool refuses every packet: the throttle is asked before the line is
// formatted ("%n" stores how much of a line was formatted, and only where it
// was), so that of a burst of refusals only the line written and at most one
// held back per RepeatedLineThrottle::kHeldTextGapMs are; the line written
// names the cap.
TEST(PoolShortageLog, RefusalsHeldBackAreNotFormatted) {
    RecordingLogger logger;
    logger.install();
    std::vector<int> formatted(1000, -1);
    const auto start = std::chrono::steady_clock::now();
    for (int &length : formatted) {
        logPoolShortage(kLogWarning, "Pool", PoolCap::kBuffers, "no buffer for %zu bytes%n", size_t{12}, &length);
    }
    const auto elapsedMs = static_cast<size_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(formatted[0], 22);
    size_t heldAndFormatted = 0;
    for (size_t i = 1; i < formatted.size(); ++i) heldAndFormatted += formatted[i] != -1 ? 1 : 0;
    EXPECT_LE(heldAndFormatted, elapsedMs / RepeatedLineThrottle::kHeldTextGapMs + 1);
    const std::vector<RecordingLogger::Line> lines = logger.linesContaining("no buffer for");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, std::string("no buffer for 12 bytes - ") + PoolCap::kBuffers);
    EXPECT_EQ(lines[0].level, kLogWarning);
    EXPECT_EQ(lines[0].tag, "Pool");
}

}  // namespace
