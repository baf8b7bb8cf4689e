// Immediate report writes: a burst of state changes gives one write at once
// and one more when the minimum interval has passed.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "nsm/election_fixture.h"
#include "support/net_namespace.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;

class StateMachineReportTimingTest : public ElectionFixture {
protected:
    void SetUp() override { ASSERT_TRUE(ns_.enter()) << ns_.error(); }
    NetNamespace ns_;
    ScopedTempDir dir_;
};

TEST_F(StateMachineReportTimingTest, BurstOfChangesGivesOneWriteNowAndOneAfterTheGap) {
    useLoopbackWire(node, config, "n1", "239.8.5.2", 45852);
    node.statusReport.enabled = true;
    node.statusReport.intervalSecs = 0;
    node.statusReport.fileName = dir_.file("report.json");
    node.statusReport.immediate.enabled = true;
    node.statusReport.immediate.minIntervalSecs = 3;
    // One line per write, after the file was written.
    const std::string writes = dir_.file("writes");
    node.statusReport.runCmd = "echo w >> " + writes + "; :";
    make();
    auto count = [&] {
        std::ifstream in(writes);
        size_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    };
    ASSERT_TRUE(machine->start());
    ASSERT_TRUE(waitUntil([&] { return count() == 1; }));  // the write at start
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    for (int i = 0; i < 5; ++i) {
        machine->requestStatusReportUpdate("stateChange");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(waitUntil([&] { return count() >= 2; }));
    const Clock::time_point second = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return count() >= 3; }, std::chrono::seconds(6)));
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - second).count();
    // The first write of the burst landed about 1 s before it was counted here.
    EXPECT_GE(gap, 1000);
    EXPECT_LE(gap, 4000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(count(), 3u);
    machine->stop();
}

}  // namespace
