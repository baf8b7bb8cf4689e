/*
 * Checks how the pacer admits, holds and drops calls, without measuring time. Calls go to a real
 * executor thread and bump a shared counter, which a test reads after draining that executor.
 * Where calls have to stay queued, the executor is blocked with a semaphore, so the result does
 * not depend on thread timing.
 */
#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "config/api_call_pacing_settings.h"
#include "foundation/task_executor.h"
#include "foundation/tavrix_semaphore.h"
#include "tavrix/capi/api_call_pacer.h"

namespace {

ConfigurationObjects::ApiCallPacingSettings topology(int32_t intervalMs, uint32_t depth) {
    ConfigurationObjects::ApiCallPacingSettings settings;
    settings.topology.intervalMs = intervalMs;
    settings.topology.maxQueueDepth = depth;
    return settings;
}

class ApiCallPacerTest : public ::testing::Test {
protected:
    void SetUp() override {
        executor_ = std::make_shared<TaskExecutor>();
        executor_->setName("apiCallQ");
        executor_->start(ThreadClass::normal);
    }
    void TearDown() override {
        // The pacer goes first so that it hands nothing more to an executor that is stopping.
        pacer_.shutdown();
        executor_->stop();
    }
    void drain() { ASSERT_TRUE(executor_->submitAndWait("drain", [] {})); }

    ApiCallPacer pacer_;
    std::shared_ptr<TaskExecutor> executor_;
    std::atomic<int> ran_{0};
};

TEST_F(ApiCallPacerTest, WithoutAnExecutorEverythingIsRefused) {
    EXPECT_FALSE(pacer_.submit("t", ApiCallPacer::kLaneUnpaced, [this] { ++ran_; }));
    EXPECT_FALSE(pacer_.submit("t", ApiCallPacer::kLaneTopology, [this] { ++ran_; }));
    EXPECT_EQ(ran_.load(), 0);
}

TEST_F(ApiCallPacerTest, SettingsOfTheLanes) {
    struct Case {
        int32_t intervalMs;
        uint32_t depth;
        uint64_t expectedInterval;
        uint64_t expectedDepth;
    };
    // A negative interval becomes 0 and a depth of 0 becomes 512, while the unpaced lane keeps 0
    // and 512 whatever the topology lane is given.
    const Case cases[] = {{0, 512, 0, 512}, {1000, 0, 1000, 512}, {-5, 3, 0, 3}, {250, 2, 250, 2}};
    for (const Case &c : cases) {
        pacer_.configure(topology(c.intervalMs, c.depth));
        EXPECT_EQ(pacer_.intervalMs(ApiCallPacer::kLaneTopology), c.expectedInterval) << c.intervalMs;
        EXPECT_EQ(pacer_.maxQueueDepth(ApiCallPacer::kLaneTopology), c.expectedDepth) << c.depth;
        EXPECT_EQ(pacer_.intervalMs(ApiCallPacer::kLaneUnpaced), 0u);
        EXPECT_EQ(pacer_.maxQueueDepth(ApiCallPacer::kLaneUnpaced), 512u);
    }
}

TEST_F(ApiCallPacerTest, UnpacedLanesGoStraightToTheExecutor) {
    pacer_.setExecutor(executor_);
    pacer_.configure(topology(0, 512));
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(pacer_.submit("t", ApiCallPacer::kLaneTopology, [this] { ++ran_; }));
        // With an interval of 0 the lane holds nothing back, even though the executor may not have
        // run the call yet.
        EXPECT_EQ(pacer_.queuedCount(ApiCallPacer::kLaneTopology), 0u);
    }
    drain();
    EXPECT_EQ(ran_.load(), 5);
}

TEST_F(ApiCallPacerTest, AFullLaneRefusesAndAShutDownOneDropsWhatItHolds) {
    pacer_.setExecutor(executor_);
    pacer_.configure(topology(100000, 2));
    TavrixSemaphore release;
    executor_->submit("block", [&release] { release.wait(); });
    EXPECT_TRUE(pacer_.submit("a", ApiCallPacer::kLaneTopology, [this] { ++ran_; }));
    EXPECT_TRUE(pacer_.submit("b", ApiCallPacer::kLaneTopology, [this] { ++ran_; }));
    // Two calls fill the depth of 2, as neither can leave while the executor is blocked.
    EXPECT_FALSE(pacer_.submit("c", ApiCallPacer::kLaneTopology, [this] { ++ran_; }));
    EXPECT_EQ(pacer_.queuedCount(ApiCallPacer::kLaneTopology), 2u);

    pacer_.shutdown();
    // The executor is let go only after the shutdown, so any release step already handed to it
    // finds the calls dropped.
    release.notify();
    drain();
    drain();
    EXPECT_EQ(ran_.load(), 0);
    EXPECT_EQ(pacer_.queuedCount(ApiCallPacer::kLaneTopology), 0u);
    EXPECT_FALSE(pacer_.submit("d", ApiCallPacer::kLaneTopology, [this] { ++ran_; }));

    // A new binding and configuration accept again.
    pacer_.setExecutor(executor_);
    pacer_.configure(topology(100000, 2));
    EXPECT_TRUE(pacer_.submit("e", ApiCallPacer::kLaneTopology, [this] { ++ran_; }));
    drain();
    drain();
    // The first call after a new binding does not wait; the interval of 100000 ms only spaces
    // later ones from it.
    EXPECT_EQ(ran_.load(), 1);
}

}  // namespace
