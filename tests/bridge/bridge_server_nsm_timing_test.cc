// The grace a bridge keeps after its daemon lost the resource, with nothing
// else reconciling meanwhile (an unchanging file, a quiet election).

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bridge_server_nsm_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using nsm::State;

TEST_F(BridgeServerNsmTest, LossGraceKeepsTheBridgeUntilItsDeadlineAndNoLonger) {
    startServer(document(true, 2000));
    ownR();
    server->flushCommandQueue();
    server->flushMainQueue();
    const Clock::time_point lost = Clock::now();
    machine("n1")->setState("R", State::IDLE, "peer");
    ASSERT_TRUE(waitUntil([&] { return calls("deleteBridge", "b") == 1; }));
    const auto ranMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lost).count();
    EXPECT_GE(ranMs, 2000);
    EXPECT_LE(ranMs, 4000);
    EXPECT_FALSE(hasBridge("b"));

    // Back to ACTIVE before the deadline: the deadline goes, b stays as it is.
    machine("n1")->setState("R", State::ACTIVE);
    ASSERT_TRUE(waitUntil([&] { return calls("createBridge", "b") == 2; }));
    server->flushCommandQueue();
    server->flushMainQueue();
    machine("n1")->setState("R", State::IDLE, "peer");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    machine("n1")->setState("R", State::ACTIVE);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    server->flushCommandQueue();
    server->flushMainQueue();
    EXPECT_TRUE(hasBridge("b"));
    EXPECT_EQ(calls("deleteBridge", "b"), 1u);
    EXPECT_EQ(calls("createBridge", "b"), 2u);
    EXPECT_EQ(server->bridgeEntries()[0].nsmLossDeadlineMs, 0u);
}

}  // namespace
