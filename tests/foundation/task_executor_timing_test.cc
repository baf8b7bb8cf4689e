#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "foundation/task_executor.h"
#include "support/recording_logger.h"

namespace {

// The real clock: a task that sleeps past the threshold is reported with
// its measured duration.
TEST(TaskExecutorTiming, SlowTaskWarningUsesMeasuredDuration) {
    RecordingLogger logger;
    ScopedProcessLogger scoped(&logger);
    TaskExecutor executor;
    executor.setName("timingQ");
    executor.start();
    executor.setSlowExecutionThresholdMs(100);
    ASSERT_TRUE(executor.submitAndWait("slow", [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }));
    executor.stop();

    std::vector<RecordingLogger::Line> lines = logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, "TE");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        lines[0].text, match,
        std::regex("execution of 'slow' for (\\d+)ms exceeded slow execution threshold of 100ms by (\\d+)ms")))
        << lines[0].text;
    int ms = std::stoi(match[1]);
    EXPECT_GE(ms, 150);
    EXPECT_LT(ms, 5000);
    EXPECT_EQ(std::stoi(match[2]), ms - 100);
}

}  // namespace
