/*
 * Checks a ProcessMonitor against the wall clock, feeding it made-up processor times with a load
 * of 25 percent. The fake's atomic call count both produces those times and shows the test whether
 * readings go on after a stop. The reader keeps the fake's address, so the fake is declared before
 * the monitor and outlives it.
 */
#include "foundation/process_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/stopwatch.h"

namespace {

using namespace std::chrono_literals;

// Every processor spends a quarter of each reading busy.
struct QuarterBusyReader {
    std::atomic<int> calls{0};
    Sys::CpuLoad::Reader reader() {
        return [this](ProcessorTimes *records, size_t, size_t &count) {
            // Times grow in step with the call number, so the load is the same between any two
            // readings: from call 1 to 2 idle grows by 75 and kernel by 100, and with idle counted
            // inside kernel that is (100 - 75) / 100 = 25 percent.
            uint64_t n = static_cast<uint64_t>(++calls);
            count = 2;
            for (size_t i = 0; i < count; ++i) {
                records[i].idle = 75 * n;
                records[i].kernel = 100 * n;
                records[i].user = 0;
            }
            return true;
        };
    }
};

TEST(ProcessMonitorTiming, FirstLoadArrivesQuicklyAndStopIsPrompt) {
    QuarterBusyReader fake;
    Sys::ProcessMonitor monitor(fake.reader());
    EXPECT_DOUBLE_EQ(monitor.getLastLoad(), 0.0);
    Utils::Stopwatch watch;
    ASSERT_TRUE(monitor.start());
    EXPECT_FALSE(monitor.start());
    // The 2 s bound makes a monitor that never gives a load fail the test instead of hanging it.
    while (monitor.getLastLoad() == 0.0 && watch.elapsedMs() < 2000) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_LT(watch.elapsedMs(), 600.0);
    EXPECT_DOUBLE_EQ(monitor.getLastLoad(), 25.0);
    EXPECT_DOUBLE_EQ(monitor.getCpuLoad().getSmoothedLoad(), 25.0);

    // Quick turns: a few more readings within about a second.
    std::this_thread::sleep_for(1200ms);
    EXPECT_GE(fake.calls.load(), 4);
    EXPECT_LE(fake.calls.load(), 8);

    watch.restart();
    monitor.stop();
    EXPECT_LT(watch.elapsedMs(), 300.0);
    int callsAfterStop = fake.calls.load();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(fake.calls.load(), callsAfterStop);
}

TEST(ProcessMonitorTiming, StopWithoutStartAndRestart) {
    QuarterBusyReader fake;
    Sys::ProcessMonitor monitor(fake.reader());
    monitor.stop();
    ASSERT_TRUE(monitor.start());
    monitor.stop();
    ASSERT_TRUE(monitor.start());
    monitor.stop();
}

}  // namespace
