// Files a host names through the C interface that cannot be read as files:
// a transmit whose audio file is a FIFO, an engine whose external codec
// module is one. Each is refused at once with its reason, and nothing the
// host does next (ending the transmit, stopping the engine) waits for it.
// A transmit of an audio file, refused or played, with a stop right behind
// it: its outcome still reaches the host before onEngineStopped.
// The watchdog aborts on a hang here, as by default (the test's hook counts
// it).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/task_executor.h"
#include "support/host_callback_recorder.h"
#include "support/host_log_lines.h"
#include "support/library_fixture.h"
#include "support/net_namespace.h"
#include "support/test_certificates.h"
#include "support/test_engine_policy.h"
#include "support/test_gate.h"
#include "support/wait_until.h"
#include "tavrix.h"
#include "tavrix/capi/api_lifecycle.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/capi/riff_reader_install.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/production_engine_factories.h"

namespace {

constexpr size_t kSlotEngineStopped = 1;
constexpr size_t kSlotGroupConnected = 10;
constexpr size_t kSlotGroupTxStarted = 25;
constexpr size_t kSlotGroupTxEnded = 26;
constexpr size_t kSlotGroupTxFailed = 27;
constexpr int kPort = 47342;  // inside the test's own namespace
// Far beyond a refusal, which takes milliseconds: it only keeps a call that
// blocks from blocking the suite.
constexpr std::chrono::seconds kBlockedAfter(30);

// Lines reach the host on the logger's thread, in their own time, not with
// the call or event that followed them: true once the text has come, on
// exactly one line.
bool hasLineOnce(const std::string &text) {
    return waitUntil([&] { return HostLogLines::containing(text) > 0; }) && HostLogLines::containing(text) == 1;
}

// Runs `call` on a thread of its own and waits for `done` (by default, for
// the call to return). When that has not come in time, a writer opens and
// closes the FIFO until it does (a reader blocked in its open returns each
// time), and the result tells it was late.
bool endsInTime(const std::function<void()> &call, const std::string &fifo,
                const std::function<bool()> &done = nullptr) {
    auto returnedPromise = std::make_shared<std::promise<void>>();
    std::future<void> returned = returnedPromise->get_future();
    std::thread caller([call, returnedPromise] {
        call();
        returnedPromise->set_value();
    });
    auto ended = [&] {
        return returned.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready && (!done || done());
    };
    const auto deadline = std::chrono::steady_clock::now() + kBlockedAfter;
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
    }
    const bool inTime = ended();
    const auto releasedBy = std::chrono::steady_clock::now() + kBlockedAfter;
    while (!ended() && (!done || std::chrono::steady_clock::now() < releasedBy)) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    caller.join();
    return inTime;
}

class CApiNamedFilesTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        setEngineFactoriesProvider(productionEngineFactories);
        // Other tests of this program may have taken the file reader away.
        installRiffReader();
        fifo_ = dir_.file("named.fifo");
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        policy_.json["dataDirectory"] = dir_.path();
        policy_.json["audio"] = {{"enabled", true}, {"hardwareEnabled", false}, {"internalRate", 8000},
                                 {"internalChannels", 1}};
        auto &watchdog = policy_.json["internals"]["watchdog"];
        watchdog["abortOnHang"] = true;
        watchdog["hangDetectionMs"] = TaskExecutor::kMinHangDetectionMs;
        abortsBefore_ = TestEnginePolicy::abortCount();
    }
    // A shutdown held by the FIFO (the code before the fix, after a failed
    // assertion) is released too.
    void TearDown() override { endsInTime([this] { LibraryFixture::TearDown(); }, fifo_); }

    // Stops the engine, in time, with no hang seen by any watchdog.
    void stopAndJudge() {
        int32_t stopped = -100;
        auto stoppedEvents = [] { return HostCallbackRecorder::instance().eventsOfSlot(kSlotEngineStopped).size(); };
        EXPECT_TRUE(endsInTime([&] { stopped = tavrixStop(); }, fifo_, [&] { return stoppedEvents() > 0; }))
            << "the stop waited for the FIFO";
        EXPECT_EQ(stopped, 0);
        EXPECT_EQ(HostLogLines::containing("detected hang"), 0u) << HostLogLines::all().substr(0, 4000);
        EXPECT_EQ(TestEnginePolicy::abortCount(), abortsBefore_);
    }

    // Creates audio group "A" on the loopback interface and waits until it
    // is joined and connected.
    void joinGroupA() {
        const nlohmann::json group = {{"id", "A"},
                                      {"type", 1},
                                      {"interfaceName", "lo"},
                                      {"rx", {{"address", "239.7.3.9"}, {"port", kPort}}},
                                      {"tx", {{"address", "239.7.3.9"}, {"port", kPort}}},
                                      {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                                      {"audio", {{"enabled", true}, {"outputId", 1}, {"inputId", -1}}},
                                      {"rangerPackets", {{"hangTimerSecs", 0}, {"count", 0}}}};
        const size_t connectedBefore = HostCallbackRecorder::instance().eventsOfSlot(kSlotGroupConnected).size();
        ASSERT_EQ(tavrixCreateGroup(group.dump().c_str()), 0);
        ASSERT_EQ(tavrixJoinGroup("A"), 0);
        ASSERT_TRUE(waitUntil([connectedBefore] {
            return HostCallbackRecorder::instance().eventsOfSlot(kSlotGroupConnected).size() > connectedBefore;
        }));
    }

    ScopedTempDir dir_;
    std::string fifo_;
    TestEnginePolicy policy_;
    int abortsBefore_ = 0;
};

TEST_F(CApiNamedFilesTest, ATransmitWhoseAudioFileIsAFifoFailsAndNothingWaitsForIt) {
    NetNamespace ns;
    ASSERT_TRUE(ns.enter()) << "cannot make a network namespace: " << ns.error();
    ASSERT_EQ(tavrixInitialize(policy_.text().c_str(), policy_.identityText().c_str(), nullptr), 0);
    ASSERT_EQ(tavrixStart(), 0);
    joinGroupA();

    const nlohmann::json tx = {{"priority", 3}, {"audioUri", {{"uri", "file://" + fifo_}}}};
    ASSERT_EQ(tavrixBeginGroupTxAdvanced("A", tx.dump().c_str()), 0);
    auto outcomes = [] {
        return HostCallbackRecorder::instance().eventsOfSlot(kSlotGroupTxFailed).size() +
               HostCallbackRecorder::instance().eventsOfSlot(kSlotGroupTxStarted).size();
    };
    ASSERT_TRUE(waitUntil([&] { return outcomes() > 0; }));
    const auto failed = HostCallbackRecorder::instance().eventsOfSlot(kSlotGroupTxFailed);
    EXPECT_TRUE(HostCallbackRecorder::instance().eventsOfSlot(kSlotGroupTxStarted).empty());
    EXPECT_EQ(failed.size(), 1u);
    if (!failed.empty() && failed[0].texts.size() >= 2) {
        EXPECT_EQ(nlohmann::json::parse(failed[0].texts[1]).at("groupTxDetail").at("status"), -8)
            << failed[0].texts[1];
    }
    EXPECT_TRUE(hasLineOnce("cannot open file '" + fifo_ + "' (it is a FIFO (named pipe), not a regular file)"))
        << HostLogLines::all().substr(0, 4000);
    EXPECT_TRUE(hasLineOnce("failed to begin tx - cannot subscribe to audio uri"));

    // The end is queued on the engine's queue, as the stop's work is: a
    // queue held by the file would be reported as a hang meanwhile.
    ASSERT_EQ(tavrixEndGroupTx("A"), 0);
    stopAndJudge();
}

TEST_F(CApiNamedFilesTest, AnEngineWhoseCodecModuleIsAFifoStartsAtOnceWithoutIt) {
    policy_.json["externalCodecs"] = {{{"name", "fifo-codec"}, {"file", fifo_}}};
    ASSERT_EQ(tavrixInitialize(policy_.text().c_str(), policy_.identityText().c_str(), nullptr), 0);
    int32_t started = -100;
    EXPECT_TRUE(endsInTime([&] { started = tavrixStart(); }, fifo_)) << "tavrixStart waited for the FIFO";
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(hasLineOnce("LoadLibrary('" + fifo_ +
                            "') failed, errno=13 (it is a FIFO (named pipe), not a regular file)"))
        << HostLogLines::all().substr(0, 4000);
    EXPECT_TRUE(hasLineOnce("cannot load module '" + fifo_ + "'"));
    stopAndJudge();
}

// A transmit start that returned 0 with a stop right behind it: the stop's
// deletion of every group is queued before the start has run (the engine's
// queue is held until it is), and still the host gets the start's outcome
// before onEngineStopped: the failure of a file refused at the begin, or the
// start and the end of a file played.
TEST_F(CApiNamedFilesTest, ATransmitStartRightBeforeAStopGetsItsOutcomeBeforeTheStopEnds) {
    // Two seconds of a 440 Hz tone, raw PCM in the engine's format.
    const std::string tone = dir_.file("tone.raw");
    {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 16000; ++i) {
            const auto sample = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 8000.0));
            bytes.push_back(static_cast<uint8_t>(sample & 0xff));
            bytes.push_back(static_cast<uint8_t>((sample >> 8) & 0xff));
        }
        ASSERT_TRUE(writeBinaryFile(tone, bytes));
    }
    struct Case {
        const char *name;
        std::string file;
        std::vector<size_t> outcomes;
    };
    const Case cases[] = {
        {"a FIFO, refused at the begin", fifo_, {kSlotGroupTxFailed}},
        {"a tone, played", tone, {kSlotGroupTxStarted, kSlotGroupTxEnded}},
    };
    NetNamespace ns;
    ASSERT_TRUE(ns.enter()) << "cannot make a network namespace: " << ns.error();
    ASSERT_EQ(tavrixInitialize(policy_.text().c_str(), policy_.identityText().c_str(), nullptr), 0);
    HostCallbackRecorder &recorder = HostCallbackRecorder::instance();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(tavrixStart(), 0);
        joinGroupA();
        recorder.clear();
        TaskExecutor &engineMainQ = LibraryFrame::instance().engine.load()->engineMainQ();
        engineMainQ.setCollectNamedTaskCounts(true);
        auto deletions = [&engineMainQ] {
            const std::map<std::string, uint64_t> counts = engineMainQ.getNamedTaskCounts();
            const auto found = counts.find("deleteAllGroups");
            return found != counts.end() ? found->second : 0;
        };
        const uint64_t deletionsBefore = deletions();
        TestGate gate;
        ASSERT_TRUE(engineMainQ.submit("testGate", [&gate] { gate.pass(); }));
        gate.waitEntered();
        const nlohmann::json tx = {{"priority", 3}, {"audioUri", {{"uri", c.file}}}};
        EXPECT_EQ(tavrixBeginGroupTxAdvanced("A", tx.dump().c_str()), 0);
        EXPECT_EQ(tavrixStop(), 0);
        const bool deletionQueued = waitUntil([&] { return deletions() > deletionsBefore; });
        gate.open();
        ASSERT_TRUE(deletionQueued);
        ASSERT_TRUE(waitUntil([&recorder] { return !recorder.eventsOfSlot(kSlotEngineStopped).empty(); }));

        std::vector<size_t> outcomes;
        for (const HostCallbackRecorder::Event &event : recorder.events()) {
            if (event.slot == kSlotEngineStopped) break;
            if (event.slot == kSlotGroupTxStarted || event.slot == kSlotGroupTxEnded ||
                event.slot == kSlotGroupTxFailed) {
                outcomes.push_back(event.slot);
            }
        }
        EXPECT_EQ(outcomes, c.outcomes);
    }
    EXPECT_EQ(HostLogLines::containing("detected hang"), 0u);
    EXPECT_EQ(TestEnginePolicy::abortCount(), abortsBefore_);
}

}  // namespace
