/*
 * Measures the pacer against the steady clock with a real executor: calls of the topology lane
 * must come out in order and at least one interval apart, and calls still queued at a shutdown
 * must not come out at all. Each test owns its executor and pacer, and shuts the pacer down before
 * stopping the executor, while the locals that the calls write to still exist.
 */
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "config/api_call_pacing_settings.h"
#include "foundation/task_executor.h"
#include "foundation/tavrix_semaphore.h"
#include "foundation/utils_time.h"
#include "support/wait_until.h"
#include "tavrix/capi/api_call_pacer.h"

namespace {

struct Release {
    int index;
    int64_t atMs;
};

TEST(ApiCallPacerTimingTest, ReleasesAreAnIntervalApartInCallOrder) {
    auto executor = std::make_shared<TaskExecutor>();
    executor->setName("apiCallQ");
    executor->start(ThreadClass::normal);
    ApiCallPacer pacer;
    pacer.setExecutor(executor);
    ConfigurationObjects::ApiCallPacingSettings settings;
    settings.topology.intervalMs = 1000;
    settings.topology.maxQueueDepth = 2;
    pacer.configure(settings);

    std::mutex mutex;
    std::vector<Release> releases;
    auto call = [&](int index) {
        // index is copied because the parameter is gone when the call runs; mutex and releases are
        // reached by reference and have to outlive the executor's work.
        return [&, index] {
            std::lock_guard<std::mutex> lock(mutex);
            releases.push_back({index, Utils::steadyNowMs()});
        };
    };

    // Hold the executor so that both calls are still queued when the third comes.
    TavrixSemaphore hold;
    executor->submit("hold", [&hold] { hold.wait(); });
    EXPECT_TRUE(pacer.submit("first", ApiCallPacer::kLaneTopology, call(1)));
    EXPECT_TRUE(pacer.submit("second", ApiCallPacer::kLaneTopology, call(2)));
    EXPECT_FALSE(pacer.submit("third", ApiCallPacer::kLaneTopology, call(3)));
    hold.notify();

    ASSERT_TRUE(waitUntil([&] {
        // The calls write from the executor thread, so the vector is read under the same lock.
        std::lock_guard<std::mutex> lock(mutex);
        return releases.size() == 2;
    }));
    // A later call waits for the interval after the last release too.
    EXPECT_TRUE(pacer.submit("fourth", ApiCallPacer::kLaneTopology, call(4)));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return releases.size() == 3;
    }));

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(releases[0].index, 1);
    EXPECT_EQ(releases[1].index, 2);
    EXPECT_EQ(releases[2].index, 4);
    for (size_t i = 1; i < releases.size(); ++i) {
        const int64_t gap = releases[i].atMs - releases[i - 1].atMs;
        EXPECT_GE(gap, 1000) << i;
        EXPECT_LT(gap, 1300) << i;  // the executor is otherwise idle
    }
    pacer.shutdown();
    executor->stop();
}

TEST(ApiCallPacerTimingTest, CallsQueuedAtShutdownNeverRun) {
    auto executor = std::make_shared<TaskExecutor>();
    executor->setName("apiCallQ");
    executor->start(ThreadClass::normal);
    ApiCallPacer pacer;
    pacer.setExecutor(executor);
    ConfigurationObjects::ApiCallPacingSettings settings;
    settings.topology.intervalMs = 200;
    pacer.configure(settings);
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(pacer.submit("call", ApiCallPacer::kLaneTopology, [&ran] { ++ran; }));
    }
    // One call is released at once, and the other two would follow about 200 and 400 ms later, so
    // the shutdown normally catches them in the queue.
    ASSERT_TRUE(waitUntil([&] { return ran.load() >= 1; }));
    pacer.shutdown();
    // Read after the shutdown, so that a call released just before it is counted.
    const int atShutdown = ran.load();
    // Longer than the two intervals the remaining calls would have needed.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(ran.load(), atShutdown);
    EXPECT_LT(atShutdown, 3);
    executor->stop();
}

}  // namespace
