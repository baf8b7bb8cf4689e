/*
 * Drives the library through its C API as a host would and checks result codes, host callbacks and
 * log lines over initialize, start, stop and shutdown, including refused and repeated calls.
 * Events and log lines reach the host through a notification queue, so tests wait for them rather
 * than look at once, and look before a shutdown, which stops the queue with whatever it still
 * holds. The last two tests work as a pair: one runs the other in a child process to see how a
 * process exits without a shutdown.
 */
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/network_utils.h"
#include "platform/thread_start.h"
#include "support/child_test_case.h"
#include "support/host_callback_recorder.h"
#include "support/host_log_lines.h"
#include "support/library_fixture.h"
#include "support/scoped_env.h"
#include "support/test_engine_policy.h"
#include "support/wait_until.h"
#include "tavrix.h"
#include "tavrix/capi/api_lifecycle.h"
#include "tavrix/capi/library_frame.h"

namespace {

// Set for the child case below, which runs only then.
constexpr char kReturnFromMainVariable[] = "TAVRIX_TEST_RETURN_WITHOUT_SHUTDOWN";

// Polls because lines arrive from another thread; a false return means the wait ran out.
bool waitForLine(const std::string &text) {
    return waitUntil([&] { return HostLogLines::indexOf(text) >= 0; });
}

class LifecycleTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
    }
    void TearDown() override {
        LibraryFixture::TearDown();
        // Clears any interface list a test has put in place, so that it does not carry over into
        // the next test.
        setNetworkInterfaceSource(nullptr);
    }
    HostCallbackRecorder &recorder() { return HostCallbackRecorder::instance(); }
    // Builds the text anew from testPolicy_, so edits made by a test take effect at its next call.
    // The pointer is good only until policy() is called again.
    const char *policy() {
        policyText_ = testPolicy_.text();
        return policyText_.c_str();
    }
    // Kept in a string of its own so that both pointers can be passed to one tavrixInitialize
    // call.
    const char *identity() {
        identityText_ = testPolicy_.identityText();
        return identityText_.c_str();
    }

    TestEnginePolicy testPolicy_;
    std::string policyText_;
    std::string identityText_;
};

// The codes tell the states apart: -2 before initialization, -3 when already initialized, -6 when
// already started, -5 when already stopped or stopping. After a shutdown the answer is -2 again,
// and a new life can begin.
TEST_F(LifecycleTest, ResultCodesThroughAWholeLife) {
    EXPECT_EQ(tavrixStart(), -2);
    EXPECT_EQ(tavrixInitialize(policy(), identity(), nullptr), 0);
    EXPECT_EQ(tavrixInitialize(policy(), identity(), nullptr), -3);
    EXPECT_EQ(tavrixStart(), 0);
    EXPECT_EQ(tavrixStart(), -6);
    EXPECT_EQ(tavrixStop(), 0);
    EXPECT_EQ(tavrixStop(), -5);
    // tavrixStop may return before the engine has stopped. The line is awaited here because the
    // shutdown would drop it if it were still queued.
    ASSERT_TRUE(waitForLine("run state transitioning from rsStopping to rsStopped"));
    EXPECT_EQ(tavrixShutdown(), 0);
    EXPECT_EQ(tavrixShutdown(), -2);
    EXPECT_EQ(tavrixInitialize(policy(), identity(), nullptr), 0);
    EXPECT_EQ(tavrixShutdown(), 0);

    EXPECT_GE(HostLogLines::indexOf("not initialized in tavrixStart"), 0);
    EXPECT_GE(HostLogLines::indexOf("already initialized"), 0);
    EXPECT_GE(HostLogLines::indexOf("already started or starting in tavrixStart"), 0);
    EXPECT_GE(HostLogLines::indexOf("already stopped or stopping in tavrixStop"), 0);
    const int starting = HostLogLines::indexOf("run state transitioning from rsStopped to rsStarting");
    const int started = HostLogLines::indexOf("run state transitioning from rsStarting to rsStarted");
    const int stopping = HostLogLines::indexOf("run state transitioning from rsStarted to rsStopping");
    const int stopped = HostLogLines::indexOf("run state transitioning from rsStopping to rsStopped");
    EXPECT_GE(starting, 0);
    // Indexes grow in order of arrival, so comparing them proves the order of the four
    // transitions.
    EXPECT_GT(started, starting);
    EXPECT_GT(stopping, started);
    EXPECT_GT(stopped, stopping);
}

TEST_F(LifecycleTest, TheHostHearsStartAndStopOnTheNotificationThread) {
    ASSERT_EQ(tavrixInitialize(policy(), identity(), nullptr), 0);
    ASSERT_EQ(tavrixStart(), 0);
    ASSERT_TRUE(recorder().waitForEvents(1));
    std::vector<HostCallbackRecorder::Event> started = recorder().eventsOfSlot(0);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].texts, (std::vector<std::string>{""}));
    // The callback must not run on the thread that called tavrixStart; the stop event below has to
    // come on the same thread as this one.
    EXPECT_NE(started[0].thread, std::this_thread::get_id());
    EXPECT_EQ(tavrixStop(), 0);
    ASSERT_TRUE(recorder().waitForEvents(2));
    std::vector<HostCallbackRecorder::Event> events = recorder().events();
    EXPECT_EQ(events[1].slot, 1u);
    EXPECT_EQ(events[1].texts, (std::vector<std::string>{""}));
    EXPECT_EQ(events[1].thread, started[0].thread);
    ASSERT_TRUE(waitUntil([] { return LibraryFrame::instance().runState() == rsStopped; }));
    EXPECT_EQ(tavrixStop(), -5);
    ASSERT_EQ(tavrixStart(), 0);
    EXPECT_EQ(tavrixStop(), 0);
    // A start right after a stop runs after it and ends started.
    EXPECT_EQ(tavrixStart(), 0);
    // No wait is needed: once tavrixStart has returned 0 the state is already rsStarted, even with
    // a stop requested just before.
    EXPECT_EQ(LibraryFrame::instance().runState(), rsStarted);
    EXPECT_EQ(tavrixShutdown(), 0);
}

// A start whose engine cannot have its timer thread answers -1 with the
// engine's line and no onEngineStarted, and leaves the library stopped: the
// host starts again later.
TEST_F(LifecycleTest, AStartWithoutTheEnginesTimerThreadAnswersMinusOneAndCanBeRetried) {
    ASSERT_EQ(tavrixInitialize(policy(), identity(), nullptr), 0);
    refuseThreadStartsNamedForTesting("timerManager");
    const int32_t refused = tavrixStart();
    // Lifted before anything is checked, so a failing assertion cannot leave the refusal in force
    // for later tests.
    refuseThreadStartsNamedForTesting(nullptr);
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(LibraryFrame::instance().runState(), rsStopped);
    EXPECT_TRUE(waitForLine("cannot start the engine - its timer thread cannot be had"));
    EXPECT_EQ(tavrixStop(), -5);
    ASSERT_EQ(tavrixStart(), 0);
    ASSERT_TRUE(recorder().waitForEvents(1));
    // One start event in all shows that the refused start sent none.
    EXPECT_EQ(recorder().eventsOfSlot(0).size(), 1u);
    EXPECT_EQ(tavrixShutdown(), 0);
}

// An engine whose slow I/O or timeline query queue gets no thread would
// refuse that work for good: the initialization fails (-4) with a line
// saying so, and a later one, after the shutdown, succeeds.
TEST_F(LifecycleTest, AnEngineQueueWithoutAThreadFailsTheInitialization) {
    // Each queue is refused alone, since losing either one has to fail the initialization.
    for (const char *queue : {"slowIo", "timelineQuery"}) {
        refuseThreadStartsNamedForTesting(queue);
        const int32_t refused = tavrixInitialize(policy(), identity(), nullptr);
        refuseThreadStartsNamedForTesting(nullptr);
        EXPECT_EQ(refused, -4) << queue;
        EXPECT_TRUE(waitForLine("engine initialization failed: its queues cannot get their threads")) << queue;
        // This failed initialization still holds the library: starting gives -4, not -2, until a
        // shutdown clears it.
        EXPECT_EQ(tavrixStart(), -4) << queue;
        EXPECT_EQ(tavrixShutdown(), 0) << queue;
        // Otherwise the second round could find the line of the first and pass without logging its
        // own.
        HostLogLines::clear();
    }
    ASSERT_EQ(tavrixInitialize(policy(), identity(), nullptr), 0);
    EXPECT_EQ(tavrixStart(), 0);
    EXPECT_EQ(tavrixShutdown(), 0);
}

TEST_F(LifecycleTest, LinesLoggedBeforeInitializationReachTheHostFirstInOrder) {
    // A fresh set-up, as in a new process: a shutdown leaves the logger
    // disabled until the next initialisation.
    ASSERT_EQ(tavrixWin32LibraryDeinit(), 1);
    ASSERT_EQ(tavrixSetLoggingOutputOverride(&HostLogLines::record), 0);
    EXPECT_EQ(tavrixLogMsg(3, "t", "early"), -2);  // logs "not initialized in tavrixLogMsg"
    EXPECT_EQ(tavrixStop(), -2);
    EXPECT_TRUE(HostLogLines::snapshot().empty());
    ASSERT_EQ(tavrixInitialize(policy(), identity(), nullptr), 0);
    // Level 7 is not supported, yet the call answers 0 and the message still arrives with a note.
    // It is logged last, so once it is here the two earlier lines are too.
    EXPECT_EQ(tavrixLogMsg(7, "t", "m"), 0);
    ASSERT_TRUE(waitForLine("*UNSUPPORTED LOG LEVEL 7 FOR MESSAGE 'm'"));
    std::vector<std::string> lines = HostLogLines::snapshot();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[0].find("not initialized in tavrixLogMsg"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("not initialized in tavrixStop"), std::string::npos) << lines[1];
}

TEST_F(LifecycleTest, UnreadableTextsAreRefusedAndNotShown) {
    // The text has 24 characters and fails at column 2: a leading n could begin null, but the o
    // after it fits no JSON value.
    EXPECT_EQ(tavrixInitialize("not json {\"key\":\"s3cret\"", identity(), nullptr), -1);
    // Well-formed JSON, but a port above 65535 does not fit, so the refusal must give a different
    // reason.
    const std::string outOfRange = R"({"discovery":{"ssdp":{"address":{"port":70000}}}})";
    EXPECT_EQ(tavrixInitialize(outOfRange.c_str(), identity(), nullptr), -1);
    EXPECT_EQ(tavrixInitialize(policy(), "", nullptr), -1);
    EXPECT_EQ(tavrixInitialize(policy(), nullptr, nullptr), -1);
    EXPECT_EQ(tavrixInitialize(nullptr, identity(), nullptr), -1);
    EXPECT_EQ(tavrixStart(), -2);  // still uninitialised
    // Lines logged before the first successful initialization reach the host only now, so this
    // call must succeed before they can be checked.
    ASSERT_EQ(tavrixInitialize(policy(), identity(), nullptr), 0);
    // The reason is named; the text is not.
    ASSERT_TRUE(waitForLine("cannot deserialize engine policy '<24 characters>': not JSON at line 1 column 2"));
    ASSERT_TRUE(waitForLine("cannot deserialize engine policy '<" + std::to_string(outOfRange.size()) +
                            " characters>': a value is outside its range"));
    for (const std::string &line : HostLogLines::snapshot()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
}

// A host's mistake in its policy is named; the policy is taken as before.
TEST_F(LifecycleTest, PolicyKeysTheEngineDoesNotTakeAreNamed) {
    std::string text = policy();
    ASSERT_EQ(text.front(), '{');
    // Position 1 is just behind the opening brace; the trailing comma joins the new member to
    // those already there.
    text.insert(1, R"("dataDirectroy":"/x",)");
    ASSERT_EQ(tavrixInitialize(text.c_str(), identity(), nullptr), 0);
    ASSERT_TRUE(waitForLine("engine policy: unknown key \"dataDirectroy\" ignored"));
}

TEST_F(LifecycleTest, NoUsableInterfaceRefusesTheInitialization) {
    // Neither interface can serve: one is a loopback, the other is not available.
    setNetworkInterfaceSource([] {
        NicInfo loopback;
        std::snprintf(loopback.name, sizeof(loopback.name), "lo");
        loopback.family = 2;
        loopback.available = true;
        loopback.isLoopback = true;
        NicInfo down;
        std::snprintf(down.name, sizeof(down.name), "eth9");
        down.family = 2;
        down.available = false;
        return std::vector<NicInfo>{loopback, down};
    });
    testPolicy_.json["networking"]["defaultNic"] = "";
    testPolicy_.json["networking"]["requireMulticast"] = true;
    // Unlike a missing certificate, this failure leaves the library uninitialized: starting gives
    // -2, and the next initialization works without a shutdown.
    EXPECT_EQ(tavrixInitialize(policy(), identity(), nullptr), -4);
    EXPECT_EQ(tavrixStart(), -2);

    // An interface without multicast is enough when multicast is not required.
    setNetworkInterfaceSource([] {
        NicInfo plain;
        std::snprintf(plain.name, sizeof(plain.name), "eth7");
        plain.family = 2;
        plain.available = true;
        return std::vector<NicInfo>{plain};
    });
    testPolicy_.json["networking"]["requireMulticast"] = false;
    EXPECT_EQ(tavrixInitialize(policy(), identity(), nullptr), 0);
    ASSERT_TRUE(waitForLine("no viable nics found - following nics are present:"));
    EXPECT_TRUE(waitForLine("name='eth9' (), description=, family=2"));
    EXPECT_TRUE(waitForLine("nic: name='eth7'"));
}

TEST_F(LifecycleTest, PolicyArgumentsAreLoggedWithSecretsHidden) {
    {
        // The variable is set only inside this block, and the arguments are logged later all the
        // same, so it has to be in place while logging is set up afresh.
        ScopedEnv classes("TAVRIX_LOG_ARGS_CLASSES", "[*]");
        ASSERT_EQ(tavrixWin32LibraryDeinit(), 1);
        ASSERT_EQ(tavrixSetLogLevel(4), 0);
        ASSERT_EQ(tavrixSetLoggingOutputOverride(&HostLogLines::record), 0);
    }
    ASSERT_EQ(tavrixInitialize(policy(), identity(), nullptr), 0);
    const std::string head =
        "func[bool __cdecl Engine::setPolicy(const char *)], cls[EnginePolicy], cfg[";
    ASSERT_TRUE(waitForLine(head));
    const std::string line = HostLogLines::snapshot()[static_cast<size_t>(HostLogLines::indexOf(head))];
    EXPECT_NE(line.find("\"key\":\"***\""), std::string::npos) << line;
    EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
    EXPECT_EQ(tavrixShutdown(), 0);
    // Back to a set-up without the variable for the tests that follow.
    ASSERT_EQ(tavrixWin32LibraryDeinit(), 1);
}

TEST_F(LifecycleTest, AFailedInitializationCannotBeStartedButCanBeShutDown) {
    testPolicy_.removeCertificate();
    EXPECT_EQ(tavrixInitialize(policy(), identity(), nullptr), -4);
    EXPECT_EQ(tavrixInitialize(policy(), identity(), nullptr), -3);  // the queues stay until shutdown
    EXPECT_EQ(tavrixStart(), -4);
    // Host log lines travel on the notification queue, which the shutdown
    // below stops with whatever it still holds: look for the line first.
    ASSERT_TRUE(waitForLine("initialization failed - cannot start in tavrixStart"));
    EXPECT_EQ(tavrixEnableWatchdog(0), 0);
    EXPECT_EQ(tavrixShutdown(), 0);
    // testPolicy_ has lost its certificate, so the retry needs a policy of its own.
    TestEnginePolicy good;
    const std::string text = good.text();
    const std::string id = good.identityText();
    EXPECT_EQ(tavrixInitialize(text.c_str(), id.c_str(), nullptr), 0);
    EXPECT_EQ(tavrixStart(), 0);
}

// 1 means not called yet, as the tavrixShutdown results in these tests are 0 or negative. It is
// atomic because the notification thread writes it while the test polls.
std::atomic<int32_t> shutdownResultInCallback{1};
void shutdownFromCallback(const char *) { shutdownResultInCallback = tavrixShutdown(); }

TEST_F(LifecycleTest, ShutdownFromACallbackIsRefusedWithoutHanging) {
    TavrixEventCallbacks callbacks = {};
    callbacks.onEngineStarted = &shutdownFromCallback;
    tavrixRegisterEventCallbacks(&callbacks);
    ASSERT_EQ(tavrixInitialize(policy(), identity(), nullptr), 0);
    ASSERT_EQ(tavrixStart(), 0);
    ASSERT_TRUE(waitUntil([] { return shutdownResultInCallback.load() != 1; }));
    // The callback runs on the notification thread, whose queue a shutdown stops, so
    // tavrixShutdown is refused there with -1. The same call from the test's own thread then
    // succeeds.
    EXPECT_EQ(shutdownResultInCallback.load(), -1);
    EXPECT_EQ(tavrixShutdown(), 0);
}

// Runs only as the child of the next test: a host that starts the engine and
// returns from main without tavrixShutdown, so that the process destroys its
// static objects while the library's threads still run.
TEST(LifecycleChild, StartsAndReturnsFromMain) {
    // A normal run of all tests would otherwise leave an engine running in the shared process.
    if (std::getenv(kReturnFromMainVariable) == nullptr) GTEST_SKIP() << "runs only as a child process";
    TestEnginePolicy policy;
    ASSERT_EQ(tavrixSetLoggingOutputOverride(&HostLogLines::record), 0);
    ASSERT_EQ(tavrixInitialize(policy.text().c_str(), policy.identityText().c_str(), nullptr), 0);
    ASSERT_EQ(tavrixStart(), 0);
    ASSERT_TRUE(waitForLine("run state transitioning from rsStarting to rsStarted"));
    // Timers and a joined group keep reading the time.
    ASSERT_EQ(tavrixRegisterForHighResolutionTimerNative(1, [](int32_t, uint64_t) {}), 0);
    ASSERT_EQ(tavrixCreateGroup(R"({"id":"A","type":1,"txAudio":{"encoder":1}})"), 0);
    ASSERT_EQ(tavrixJoinGroup("A"), 0);
    // The host's own log list is a static object too.
    ASSERT_EQ(tavrixSetLoggingOutputOverride(nullptr), 0);
}

TEST(LifecycleExit, AHostReturningFromMainWithoutShutdownExitsCleanly) {
    ScopedTempDir dir;
    const std::string output = dir.file("output");
    // A skipped child would exit with success as well, so the name and the variable have to match
    // the test above for this check to mean anything.
    const ChildTestCaseRun run = runChildTestCase("LifecycleChild.StartsAndReturnsFromMain",
                                                  std::string(kReturnFromMainVariable) + "=1", output,
                                                  std::chrono::seconds(120));
    ASSERT_TRUE(run.started && run.ended);
    EXPECT_TRUE(run.passed()) << "wait status " << run.status << ":\n" << run.output;
    // Undefined-behaviour sanitizer reports contain these words and by default do not change the
    // exit status, so the output is searched too.
    EXPECT_EQ(run.output.find("runtime error"), std::string::npos) << run.output;
}

}  // namespace
