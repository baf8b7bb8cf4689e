#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/task_executor.h"
#include "foundation/utils_time.h"
#include "platform/platform.h"
#include "support/recording_logger.h"
#include "support/test_gate.h"
#include "support/wait_until.h"

namespace {

// The real clock: a task that sleeps past the threshold is reported with
// its measured duration.
TEST(TaskExecutorTiming, SlowTaskWarningUsesMeasuredDuration) {
    RecordingLogger logger;
    ScopedProcessLogger scoped(&logger);
    TaskExecutor executor;
    executor.setName("timingQ");
    executor.start(ThreadClass::normal);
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

// Delayed tasks: each is submitted at its own time, in deadline order,
// whatever the order of the calls.
TEST(TaskExecutorTiming, DelayedTasksRunInDeadlineOrderEachAtItsTime) {
    TaskExecutor executor;
    executor.setName("q");
    executor.start(ThreadClass::normal);
    std::mutex mutex;
    std::vector<std::pair<int, int64_t>> runs;  // delay, elapsed ms
    const int64_t startMs = Utils::steadyNowMs();
    for (int delay : {300, 100, 200}) {
        ASSERT_TRUE(executor.submitDelayed("delayed", static_cast<uint64_t>(delay), [&, delay] {
            std::lock_guard<std::mutex> lock(mutex);
            runs.emplace_back(delay, Utils::steadyNowMs() - startMs);
        }));
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return runs.size() == 3;
    }));
    executor.stop();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].first, 100);
    EXPECT_EQ(runs[1].first, 200);
    EXPECT_EQ(runs[2].first, 300);
    for (const auto &run : runs) {
        EXPECT_GE(run.second, run.first) << "delay " << run.first;
        EXPECT_LT(run.second, run.first + 250) << "delay " << run.first;
    }
}

TEST(TaskExecutorTiming, StopDropsAPendingDelayedTaskAtOnce) {
    TaskExecutor executor;
    executor.setName("q");
    executor.start(ThreadClass::normal);
    std::atomic<bool> ran{false};
    auto captured = std::make_shared<int>(0);
    ASSERT_TRUE(executor.submitDelayed("later", 10000, [&ran, captured] { ran = true; }));
    EXPECT_EQ(captured.use_count(), 2);
    const int64_t beforeMs = Utils::steadyNowMs();
    executor.stop();
    EXPECT_LT(Utils::steadyNowMs() - beforeMs, 1000);
    EXPECT_EQ(captured.use_count(), 1) << "the task was destroyed, not kept";
    EXPECT_FALSE(ran);
    // A new start gets a new scheduler.
    executor.start(ThreadClass::normal);
    ASSERT_TRUE(executor.submitDelayed("again", 0, [&ran] { ran = true; }));
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
}

// The watchdog. Its shortest cycle is fixed (probe every 4 s, hang after 2 s,
// 2 s pause after a report), so these tests take that long.

std::atomic<int> abortCalls{0};
std::atomic<int64_t> abortAtMs{0};

void recordAbort() {
    abortAtMs.store(Utils::steadyNowMs());
    abortCalls.fetch_add(1);
}

class WatchdogTiming : public ::testing::Test {
protected:
    void SetUp() override {
        abortCalls.store(0);
        previousHook_ = platformSetAbortHook(&recordAbort);
        executor.setName("q");
        executor.setCollectNamedTaskCounts(true);
        executor.start(ThreadClass::normal);
    }
    void TearDown() override {
        gate.open();
        executor.stop();
        platformSetAbortHook(previousHook_);
    }

    uint64_t probesSent() {
        std::map<std::string, uint64_t> counts = executor.getNamedTaskCounts();
        auto it = counts.find(TaskExecutor::kWatchdogProbeName);
        return it == counts.end() ? 0 : it->second;
    }
    size_t reports() { return logger.linesContaining("detected hang").size(); }

    // Parks the worker in a task named blockingTask and starts the watchdog
    // with its shortest cycle.
    void blockAndWatch(bool abortOnHang) {
        ASSERT_TRUE(executor.submit("blockingTask", [this] { gate.pass(); }));
        gate.waitEntered();
        TaskExecutor::WatchdogSettings settings;
        settings.intervalMs = 4000;
        settings.hangDetectionMs = 2000;
        settings.abortOnHang = abortOnHang;
        executor.startWatchdog(&settings);
    }

    // The report's lines, from its first line on.
    std::vector<RecordingLogger::Line> reportLines() {
        std::vector<RecordingLogger::Line> lines = logger.lines();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].text.find("detected hang") != std::string::npos) {
                return std::vector<RecordingLogger::Line>(lines.begin() + static_cast<long>(i), lines.end());
            }
        }
        return {};
    }

    RecordingLogger logger;
    ScopedProcessLogger scoped{&logger};
    TaskExecutor executor;
    TestGate gate;
    PlatformAbortHook previousHook_ = nullptr;
};

const std::string kDashes(63, '-');

TEST_F(WatchdogTiming, HangIsReportedWithTheOperationStackThenAborts) {
    executor.pushOperation("op1");
    executor.pushOperation("op2");
    blockAndWatch(true);

    SeenWindow probe;
    SeenWindow report;
    ASSERT_TRUE(waitUntilSeen([&] { return probesSent() == 1; }, probe));
    ASSERT_TRUE(waitUntilSeen([&] { return reports() == 1; }, report));
    ASSERT_TRUE(waitUntil([&] { return abortCalls.load() == 1; }));

    // Each bound is judged on the end of the polled windows that a late
    // poll cannot push past it.
    EXPECT_GE(report.seenMs - probe.notYetMs, 1990);
    EXPECT_LE(report.notYetMs - probe.seenMs, 2150);
    EXPECT_GE(abortAtMs.load() - report.notYetMs, 1990);
    EXPECT_LE(abortAtMs.load() - report.seenMs, 2150);

    std::vector<RecordingLogger::Line> lines = reportLines();
    ASSERT_GE(lines.size(), 4u);
    // The depths are those the worker saw as it took the blocking task, which
    // was then the only one queued.
    EXPECT_EQ(lines[0].text, "watchdog('q') detected hang - depth=1, ops=1, activeOpName='blockingTask'!");
    EXPECT_EQ(lines[1].text, " --->:op2");
    EXPECT_EQ(lines[2].text, " --->:op1");
    EXPECT_EQ(lines[3].text, kDashes);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].level, kLogFatal);
        EXPECT_EQ(lines[i].tag, "TE");
    }

    gate.open();
    bool ran = false;
    EXPECT_TRUE(executor.submitAndWait("after", [&] { ran = true; }));
    EXPECT_TRUE(ran);
}

// A task that knows its work is long says so: the probe behind it waits its
// detection time and the allowance before the hang is reported. An allowance
// ends with its task (the one before the long task allowed itself a minute),
// and another thread's counts for nothing.
TEST_F(WatchdogTiming, ARunningTasksAllowanceDelaysTheReportByItsLengthAndEndsWithIt) {
    executor.allowRunningTaskMs(60000);
    ASSERT_TRUE(executor.submit("shortTask", [this] { executor.allowRunningTaskMs(60000); }));
    ASSERT_TRUE(executor.submit("longTask", [this] {
        executor.allowRunningTaskMs(1000);
        executor.allowRunningTaskMs(500);
        gate.pass();
    }));
    gate.waitEntered();
    TaskExecutor::WatchdogSettings settings;
    settings.intervalMs = 4000;
    settings.hangDetectionMs = 2000;
    settings.abortOnHang = false;
    executor.startWatchdog(&settings);

    SeenWindow probe;
    SeenWindow report;
    ASSERT_TRUE(waitUntilSeen([&] { return probesSent() == 1; }, probe));
    ASSERT_TRUE(waitUntilSeen([&] { return reports() == 1; }, report));
    EXPECT_GE(report.seenMs - probe.notYetMs, 3490);
    EXPECT_LE(report.notYetMs - probe.seenMs, 3650);
    ASSERT_FALSE(reportLines().empty());
    EXPECT_EQ(reportLines()[0].text, "watchdog('q') detected hang - depth=1, ops=2, activeOpName='longTask'!");
    EXPECT_EQ(abortCalls.load(), 0);
}

TEST_F(WatchdogTiming, WithoutAbortTheReportRepeatsAndTheQueueWorksOn) {
    blockAndWatch(false);

    SeenWindow first;
    SeenWindow second;
    ASSERT_TRUE(waitUntilSeen([&] { return reports() == 1; }, first));
    ASSERT_TRUE(waitUntilSeen([&] { return reports() == 2; }, second));
    // Pause, interval, detection.
    EXPECT_GE(second.seenMs - first.notYetMs, 7990);
    EXPECT_LE(second.notYetMs - first.seenMs, 8400);
    EXPECT_EQ(abortCalls.load(), 0);
    EXPECT_EQ(probesSent(), 2u);

    std::vector<RecordingLogger::Line> lines = reportLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "watchdog('q') detected hang - depth=1, ops=1, activeOpName='blockingTask'!");
    EXPECT_EQ(lines[1].text, "    No operations on the stack");
    EXPECT_EQ(lines[2].text, kDashes);

    gate.open();
    bool ran = false;
    EXPECT_TRUE(executor.submitAndWait("after", [&] { ran = true; }));
    EXPECT_TRUE(ran);
    const int64_t beforeStopMs = Utils::steadyNowMs();
    executor.stop();
    EXPECT_LT(Utils::steadyNowMs() - beforeStopMs, 500) << "a stop cuts the watchdog's wait short";
}

TEST_F(WatchdogTiming, DisabledWatchdogWarnsInsteadOfProbing) {
    TaskExecutor::WatchdogSettings settings;
    settings.intervalMs = 4000;
    executor.startWatchdog(&settings);
    executor.setWatchdogEnabled(false);
    ASSERT_TRUE(waitUntil([&] { return logger.contains(kLogWarning, "TE", "watchdog('q') is currently disabled"); }));
    EXPECT_EQ(probesSent(), 0u);
    const int64_t beforeStopMs = Utils::steadyNowMs();
    executor.stop();
    EXPECT_LT(Utils::steadyNowMs() - beforeStopMs, 500);
}

}  // namespace
