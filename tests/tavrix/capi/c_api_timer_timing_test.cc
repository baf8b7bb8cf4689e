/*
 * Measures the tick rate of the high-resolution timer against a steady clock. The test starts the
 * library, registers countTicks for 20 ms, waits for the first tick, then compares the shared
 * counter before and after a two-second sleep. The counter is atomic because the timer function
 * runs on the engine's thread while the test reads it.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_engine_policy.h"
#include "support/wait_until.h"
#include "tavrix.h"

namespace {

std::atomic<int> ticks{0};

void countTicks(int32_t code, uint64_t) {
    // One tick calls the function with codes 1, 2 and 3; counting one code gives ticks, not calls.
    if (code == 2) ticks.fetch_add(1);
}

TEST(CApiTimerTimingTest, ATwentyMillisecondTimerTicksAboutFiftyTimesASecond) {
    TestEnginePolicy policy;
    const std::string policyText = policy.text();
    const std::string identityText = policy.identityText();
    ASSERT_EQ(tavrixInitialize(policyText.c_str(), identityText.c_str(), nullptr), 0);
    ASSERT_EQ(tavrixStart(), 0);
    ASSERT_EQ(tavrixRegisterForHighResolutionTimerNative(20, &countTicks), 0);
    ASSERT_TRUE(waitUntil([] { return ticks.load() > 0; }));

    const int first = ticks.load();
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int last = ticks.load();
    // The sleep may overrun, so the rate uses the time measured: 100 ticks in 2.0 s give 50.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(tavrixUnregisterFromHighResolutionTimerNative(), 0);
    EXPECT_EQ(tavrixShutdown(), 0);

    // 50 a second nominally; the bounds leave room for a loaded machine,
    // where late ticks are made up but a busy engine queue drops some.
    const double rate = (last - first) / seconds;
    EXPECT_GE(rate, 30.0);
    EXPECT_LE(rate, 70.0);
}

}  // namespace
