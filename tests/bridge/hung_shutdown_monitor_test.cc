/*
 * Replaces the process abort with a counter, so a test can go on after the moment the process
 * would have been killed. One test holds a server's stop open past a 300 ms limit by withholding
 * the engine's stopped event; the other stops the monitor long before its limit.
 */
#include "bridge/hung_shutdown_monitor.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/bridge_server.h"
#include "fake_engine_api.h"
#include "platform/platform.h"
#include "support/wait_until.h"

namespace {

std::atomic<int> aborts{0};
void countAbort() { aborts.fetch_add(1); }

class AbortHook {
public:
    // Resets the count for each test; the destructor puts the earlier hook back.
    AbortHook() : previous_(platformSetAbortHook(&countAbort)) { aborts.store(0); }
    ~AbortHook() { platformSetAbortHook(previous_); }

private:
    PlatformAbortHook previous_;
};

TEST(HungShutdownMonitor, AnEngineThatNeverStopsEndsTheProcessThroughTheHook) {
    AbortHook hook;
    ConfigurationObjects::BridgingServerConfiguration configuration;
    configuration.configurationCheckSignalName.clear();
    configuration.internals.watchdog.enabled = false;
    auto api = std::make_unique<FakeEngineApi>();
    // Ownership moves to the server below, so this pointer is valid only while the server lives.
    FakeEngineApi *engine = api.get();
    engine->reportStopped = false;
    BridgeServer server(configuration, std::move(api));
    ASSERT_TRUE(server.start());

    HungShutdownMonitor monitor;
    testing::internal::CaptureStdout();
    monitor.start(300);
    // Runs on its own thread because stop() waits for the event that this thread raises only after
    // the abort.
    std::thread stopper([&] { server.stop(); });
    ASSERT_TRUE(waitUntil([&] { return aborts.load() == 1; }));
    EXPECT_TRUE(monitor.fired());
    // Stands in for the process ending: let the stop finish.
    engine->callbacks().onEngineStopped(nullptr);
    stopper.join();
    monitor.stop();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\nERROR: killing process due to hung shutdown\n\n!");
}

TEST(HungShutdownMonitor, AShutdownInTimeIsLeftAlone) {
    AbortHook hook;
    HungShutdownMonitor monitor;
    monitor.start(10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto before = std::chrono::steady_clock::now();
    // Must cut the ten-second wait short rather than sit it out.
    monitor.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_FALSE(monitor.fired());
    EXPECT_EQ(aborts.load(), 0);
}

}  // namespace
