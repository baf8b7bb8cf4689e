#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread_start.h"
#include "support/host_log_lines.h"
#include "support/test_certificates.h"
#include "support/test_engine_policy.h"
#include "support/wait_until.h"
#include "tavrix.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/engine/engine.h"

namespace {

using Call = std::pair<int32_t, uint64_t>;

std::mutex callsMutex;
std::vector<Call> calls;
std::vector<std::thread::id> callThreads;
// Set by a test: the function unregisters from inside its first call.
std::atomic<bool> unregisterInside{false};
std::atomic<int32_t> insideResult{1};

void record(int32_t code, uint64_t value) {
    std::lock_guard<std::mutex> lock(callsMutex);
    calls.emplace_back(code, value);
    callThreads.push_back(std::this_thread::get_id());
}

void hostTimer(int32_t code, uint64_t value) {
    record(code, value);
    if (unregisterInside.exchange(false)) insideResult = tavrixUnregisterFromHighResolutionTimerNative();
}

void otherTimer(int32_t, uint64_t) {}

// Set by a test: run once from inside the timer function, on the engine's
// queue; insideDone is set when it has returned.
std::function<void()> insideCall;
std::atomic<bool> insideDone{false};

// An event callback on the notification queue, which the device list does
// not wait for: it answers there.
std::atomic<bool> listedInCallback{false};
void listDevicesOnStart(const char *) { listedInCallback = !std::string(tavrixGetAudioDevices()).empty(); }

void callingTimer(int32_t code, uint64_t value) {
    record(code, value);
    if (insideCall && !insideDone.load()) {
        insideCall();
        insideDone = true;
    }
}

size_t callCount() {
    std::lock_guard<std::mutex> lock(callsMutex);
    return calls.size();
}

std::vector<Call> callsSnapshot() {
    std::lock_guard<std::mutex> lock(callsMutex);
    return calls;
}

class CApiTimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(callsMutex);
            calls.clear();
            callThreads.clear();
        }
        unregisterInside = false;
        policyText_ = policy_.text();
        identityText_ = policy_.identityText();
    }
    void TearDown() override { tavrixShutdown(); }

    void initializeAndStart() {
        ASSERT_EQ(tavrixInitialize(policyText_.c_str(), identityText_.c_str(), nullptr), 0);
        ASSERT_EQ(tavrixStart(), 0);
    }

    // Waits until every task queued so far on apiCallQ and then on
    // engineMainQ has run.
    void drainQueues() {
        ASSERT_TRUE(LibraryFrame::instance().apiCallQ()->submitAndWait("drain", [] {}));
        Engine *engine = LibraryFrame::instance().engine.load();
        ASSERT_NE(engine, nullptr);
        ASSERT_TRUE(engine->engineMainQ().submitAndWait("drain", [] {}));
    }

    std::thread::id engineThread() {
        std::thread::id id;
        LibraryFrame::instance().engine.load()->engineMainQ().submitAndWait(
            "threadId", [&id] { id = std::this_thread::get_id(); });
        return id;
    }

    TestEnginePolicy policy_;
    std::string policyText_;
    std::string identityText_;
};

TEST_F(CApiTimerTest, GuardsRefuseBeforeInitialisationAndBeforeStart) {
    EXPECT_EQ(tavrixRegisterForHighResolutionTimerNative(20, &hostTimer), -2);
    EXPECT_EQ(tavrixUnregisterFromHighResolutionTimerNative(), -2);
    ASSERT_EQ(tavrixInitialize(policyText_.c_str(), identityText_.c_str(), nullptr), 0);
    EXPECT_EQ(tavrixRegisterForHighResolutionTimerNative(20, &hostTimer), -5);
    EXPECT_EQ(tavrixUnregisterFromHighResolutionTimerNative(), -5);
}

TEST_F(CApiTimerTest, OneTimerCalledThreeTimesPerTickAndNeverAfterUnregistering) {
    initializeAndStart();
    EXPECT_EQ(tavrixRegisterForHighResolutionTimerNative(20, &hostTimer), 0);
    EXPECT_EQ(tavrixRegisterForHighResolutionTimerNative(20, &otherTimer), -9);
    ASSERT_TRUE(waitUntil([] { return callCount() >= 9; }));

    EXPECT_EQ(tavrixUnregisterFromHighResolutionTimerNative(), 0);
    const size_t atReturn = callCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    drainQueues();
    EXPECT_EQ(callCount(), atReturn);

    const std::vector<Call> seen = callsSnapshot();
    // Unregistering between two calls of one tick may cut that tick short.
    ASSERT_GE(seen.size(), 9u);
    for (size_t i = 0; i + 3 <= seen.size(); i += 3) {
        EXPECT_EQ(seen[i], Call(1, 1)) << i;
        EXPECT_EQ(seen[i + 1], Call(2, 0)) << i;
        EXPECT_EQ(seen[i + 2], Call(3, 1)) << i;
    }
    const std::thread::id engine = engineThread();
    std::lock_guard<std::mutex> lock(callsMutex);
    for (std::thread::id id : callThreads) EXPECT_EQ(id, engine);
}

TEST_F(CApiTimerTest, ZeroIntervalOrNullFunctionUnregistersAndRegisteringAgainWorks) {
    initializeAndStart();
    EXPECT_EQ(tavrixUnregisterFromHighResolutionTimerNative(), 0);
    EXPECT_EQ(tavrixRegisterForHighResolutionTimerNative(0, &hostTimer), 0);
    // Nothing was registered by the zero interval.
    EXPECT_EQ(tavrixRegisterForHighResolutionTimerNative(20, &hostTimer), 0);
    EXPECT_EQ(tavrixRegisterForHighResolutionTimerNative(20, nullptr), 0);
    EXPECT_EQ(tavrixRegisterForHighResolutionTimerNative(50, &hostTimer), 0);
    ASSERT_TRUE(waitUntil([] { return callCount() >= 3; }));
    EXPECT_EQ(tavrixRegisterForHighResolutionTimerNative(0, nullptr), 0);
    const size_t atReturn = callCount();
    drainQueues();
    EXPECT_EQ(callCount(), atReturn);
}

TEST_F(CApiTimerTest, UnregisteringFromInsideTheFunctionEndsTheCalls) {
    initializeAndStart();
    unregisterInside = true;
    EXPECT_EQ(tavrixRegisterForHighResolutionTimerNative(20, &hostTimer), 0);
    ASSERT_TRUE(waitUntil([] { return !unregisterInside.load(); }));
    drainQueues();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    drainQueues();
    EXPECT_EQ(insideResult.load(), 0);
    EXPECT_EQ(callsSnapshot(), std::vector<Call>{Call(1, 1)});
}

TEST_F(CApiTimerTest, ARegistrationEndsWithTheEngineStopAndRegisteringAfterTheNextStartTicksAgain) {
    initializeAndStart();
    ASSERT_EQ(tavrixRegisterForHighResolutionTimerNative(20, &hostTimer), 0);
    ASSERT_TRUE(waitUntil([] { return callCount() >= 3; }));
    ASSERT_EQ(tavrixStop(), 0);
    ASSERT_TRUE(waitUntil([] { return LibraryFrame::instance().runState() == rsStopped; }));
    const size_t atStop = callCount();

    ASSERT_EQ(tavrixStart(), 0);
    EXPECT_EQ(tavrixRegisterForHighResolutionTimerNative(50, &hostTimer), 0);
    ASSERT_TRUE(waitUntil([&] { return callCount() >= atStop + 6; }));
    // The new registration is the one in place.
    EXPECT_EQ(tavrixRegisterForHighResolutionTimerNative(20, &otherTimer), -9);
    EXPECT_EQ(tavrixUnregisterFromHighResolutionTimerNative(), 0);

    // A waiting stop (the shutdown's) ends it as well.
    ASSERT_EQ(tavrixRegisterForHighResolutionTimerNative(20, &hostTimer), 0);
    EXPECT_EQ(tavrixShutdown(), 0);
    initializeAndStart();
    EXPECT_EQ(tavrixRegisterForHighResolutionTimerNative(20, &hostTimer), 0);
}

// A stop asked for by the timer function, on the engine's queue: tavrixStop
// waits for nothing there and returns at once, and the stop, which ends the
// timeline store's queries and writes on the API queue before its own task
// on this queue, follows once the function has returned.
TEST_F(CApiTimerTest, TheTimerFunctionStopsTheEngineWithoutWaitingForItself) {
    ScopedTempDir dir;
    policy_.useDirectoryWithManualHousekeeping(dir.path());
    policy_.useUnsignedTimelinesInMemory();
    policyText_ = policy_.text();
    initializeAndStart();
    std::atomic<int32_t> stopResult{1};
    insideDone = false;
    insideCall = [&stopResult] { stopResult = tavrixStop(); };
    ASSERT_EQ(tavrixRegisterForHighResolutionTimerNative(20, &callingTimer), 0);
    EXPECT_TRUE(waitUntil([] { return insideDone.load(); }));
    EXPECT_EQ(stopResult.load(), 0);
    EXPECT_TRUE(waitUntil([] { return LibraryFrame::instance().runState() == rsStopped; }));
    insideCall = nullptr;
    EXPECT_EQ(tavrixShutdown(), 0);
}

// Exports that wait for the engine's queue, called from the timer function on
// that queue, refuse at once with an error line instead of waiting for
// themselves; the library goes on working.
TEST_F(CApiTimerTest, ABlockingExportCalledFromTheTimerFunctionRefusesAtOnce) {
    struct Case {
        const char *name;
        std::function<bool()> refused;
        const char *line;
    };
    const std::vector<Case> cases = {
        {"tavrixShutdown", [] { return tavrixShutdown() == -1; },
         "tavrixShutdown cannot be called from a library callback or task"},
        {"tavrixGetAudioDevices", [] { return std::string(tavrixGetAudioDevices()).empty(); },
         "tavrixGetAudioDevices cannot be called from a library callback or task"},
        {"tavrixGenerateMission", [] { return std::string(tavrixGenerateMission("pass", 2, "", "m")).empty(); },
         "missions cannot be generated from a library callback"},
    };
    HostLogLines::clear();
    ASSERT_EQ(tavrixSetLoggingOutputOverride(&HostLogLines::record), 0);
    TavrixEventCallbacks callbacks{};
    callbacks.onEngineStarted = &listDevicesOnStart;
    ASSERT_EQ(tavrixRegisterEventCallbacks(&callbacks), 0);
    initializeAndStart();
    EXPECT_TRUE(waitUntil([] { return listedInCallback.load(); }));
    for (const Case &c : cases) {
        std::atomic<bool> refused{false};
        insideDone = false;
        insideCall = [&] { refused = c.refused(); };
        ASSERT_EQ(tavrixRegisterForHighResolutionTimerNative(20, &callingTimer), 0) << c.name;
        EXPECT_TRUE(waitUntil([] { return insideDone.load(); })) << c.name;
        EXPECT_TRUE(refused.load()) << c.name;
        EXPECT_TRUE(waitUntil([&] { return HostLogLines::containing(c.line) == 1; })) << c.name << "\n"
                                                                                         << HostLogLines::all();
        EXPECT_EQ(tavrixUnregisterFromHighResolutionTimerNative(), 0) << c.name;
        insideCall = nullptr;
    }
    // Still running: the engine answers and stops as usual.
    EXPECT_FALSE(std::string(tavrixGetAudioDevices()).empty());
    EXPECT_EQ(tavrixShutdown(), 0);
    tavrixSetLoggingOutputOverride(nullptr);
    tavrixRegisterEventCallbacks(nullptr);
}

// A registration whose core timer gets no thread would never tick: it is
// taken back with an error line, so that the host's next call registers
// again instead of being refused with -9.
TEST_F(CApiTimerTest, ARegistrationWhoseTimerGetsNoThreadIsTakenBackAndTheNextCallRegisters) {
    HostLogLines::clear();
    ASSERT_EQ(tavrixSetLoggingOutputOverride(&HostLogLines::record), 0);
    initializeAndStart();
    refuseThreadStartsNamedForTesting("HRT");
    const int32_t queued = tavrixRegisterForHighResolutionTimerNative(30, &hostTimer);
    drainQueues();
    refuseThreadStartsNamedForTesting(nullptr);
    EXPECT_EQ(queued, 0);
    const std::string line = "tavrixRegisterForHighResolutionTimerNative cannot start the timer of 30 ms";
    EXPECT_TRUE(waitUntil([&] { return HostLogLines::containing(line) == 1; })) << HostLogLines::all();
    EXPECT_EQ(callCount(), 0u);

    EXPECT_EQ(tavrixRegisterForHighResolutionTimerNative(30, &hostTimer), 0);
    ASSERT_TRUE(waitUntil([] { return callCount() >= 3; }));
    EXPECT_EQ(tavrixRegisterForHighResolutionTimerNative(30, &otherTimer), -9);
    EXPECT_EQ(HostLogLines::containing(line), 1u);
    EXPECT_EQ(tavrixShutdown(), 0);
    tavrixSetLoggingOutputOverride(nullptr);
}

}  // namespace
