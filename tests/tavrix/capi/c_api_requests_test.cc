// The C interface's requests on existing groups: guards, argument checks and
// copies, and what reaches the group double. Named so that it runs after the
// lifecycle tests, which need to be the first library users of their process.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/call_journal.h"
#include "support/group_double.h"
#include "support/host_callback_recorder.h"
#include "support/host_log_lines.h"
#include "support/library_fixture.h"
#include "support/notification_slots.h"
#include "support/test_engine_policy.h"
#include "support/wait_until.h"
#include "tavrix.h"
#include "tavrix/capi/api_lifecycle.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/engine/engine.h"

namespace {

const uint8_t kBytes[4] = {1, 2, 3, 4};

// Every export of this family with fixed, valid arguments.
const std::vector<std::pair<const char *, std::function<int32_t()>>> &allRequests() {
    static const std::vector<std::pair<const char *, std::function<int32_t()>>> table = {
        {"tavrixBeginGroupTx", [] { return tavrixBeginGroupTx("A", 1, 0); }},
        {"tavrixBeginGroupTxAdvanced", [] { return tavrixBeginGroupTxAdvanced("A", "{}"); }},
        {"tavrixEndGroupTx", [] { return tavrixEndGroupTx("A"); }},
        {"tavrixMuteGroupRx", [] { return tavrixMuteGroupRx("A"); }},
        {"tavrixUnmuteGroupRx", [] { return tavrixUnmuteGroupRx("A"); }},
        {"tavrixMuteGroupTx", [] { return tavrixMuteGroupTx("A"); }},
        {"tavrixUnmuteGroupTx", [] { return tavrixUnmuteGroupTx("A"); }},
        {"tavrixSetGroupRxTag", [] { return tavrixSetGroupRxTag("A", 1); }},
        {"tavrixSetGroupRxVolume", [] { return tavrixSetGroupRxVolume("A", 1, 2); }},
        {"tavrixSetGroupRules", [] { return tavrixSetGroupRules("A", "{}"); }},
        {"tavrixReconfigureGroup", [] { return tavrixReconfigureGroup("A", R"({"id":"A","type":1})"); }},
        {"tavrixBeginGroupPcmPowerTracking", [] { return tavrixBeginGroupPcmPowerTracking("A"); }},
        {"tavrixEndGroupPcmPowerTracking", [] { return tavrixEndGroupPcmPowerTracking("A"); }},
        {"tavrixQueryGroupStats", [] { return tavrixQueryGroupStats("A"); }},
        {"tavrixQueryGroupHealth", [] { return tavrixQueryGroupHealth("A"); }},
        {"tavrixQueryGroupTimeline", [] { return tavrixQueryGroupTimeline("A", "{}"); }},
        {"tavrixSendGroupBlob", [] { return tavrixSendGroupBlob("A", kBytes, 4, "{}"); }},
        {"tavrixSendGroupRaw", [] { return tavrixSendGroupRaw("A", kBytes, 4, "{}"); }},
        {"tavrixSendGroupRtp", [] { return tavrixSendGroupRtp("A", kBytes, 4, "{}"); }},
        {"tavrixRegisterGroupRtpHandler", [] { return tavrixRegisterGroupRtpHandler("A", 96); }},
        {"tavrixUnregisterGroupRtpHandler", [] { return tavrixUnregisterGroupRtpHandler("A", 96); }},
        {"tavrixAddGroupTimelineEvent", [] { return tavrixAddGroupTimelineEvent("A", "{}", kBytes, 4); }},
        {"tavrixUpdateGroupTimelineEvent", [] { return tavrixUpdateGroupTimelineEvent("A", "{}", nullptr, 0); }},
        {"tavrixDeleteGroupTimelineEvent", [] { return tavrixDeleteGroupTimelineEvent("A", "e"); }},
    };
    return table;
}

class CApiRequestsTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        setEngineFactoriesProvider([this] {
            EngineFactories factories;
            factories.makeGroup = groups.maker();
            return factories;
        });
    }
    void TearDown() override {
        if (group != nullptr) {
            // The stop leaves the group table to its owner: delete it here.
            recorder().clear();
            EXPECT_EQ(tavrixDeleteGroup("A"), 0);
            EXPECT_TRUE(waitUntil([&] { return recorder().eventsOfSlot(slotOf("onGroupDeleted")).size() == 1; }));
        }
        LibraryFixture::TearDown();
    }
    void initialize() {
        const std::string policyText = policy.text();
        const std::string identityText = policy.identityText();
        ASSERT_EQ(tavrixInitialize(policyText.c_str(), identityText.c_str(), nullptr), 0);
    }
    // Starts the library with group "A" created.
    void startWithGroup() {
        initialize();
        ASSERT_EQ(tavrixStart(), 0);
        ASSERT_TRUE(recorder().waitForEvents(1));  // onEngineStarted
        ASSERT_EQ(tavrixCreateGroup(R"({"id":"A","type":1,"txAudio":{"encoder":1}})"), 0);
        ASSERT_TRUE(waitUntil([&] { return recorder().eventsOfSlot(slotOf("onGroupCreated")).size() == 1; }));
        recorder().clear();
        group = groups.find("A");
        ASSERT_NE(group, nullptr);
    }
    HostCallbackRecorder &recorder() { return HostCallbackRecorder::instance(); }
    // Waits until the group double recorded n forwarded calls, then gives
    // them. The double is written on engineMainQ; the journal's lock orders
    // the read after the write.
    std::vector<std::string> forwarded(size_t n) {
        EXPECT_TRUE(waitUntil([&] { return journal->calls().size() >= journalBase + n; }));
        std::vector<std::string> calls = group->forwarded;
        return calls;
    }

    TestEnginePolicy policy;
    std::shared_ptr<CallJournal> journal = std::make_shared<CallJournal>();
    GroupDoubleFactory groups{journal};
    GroupDouble *group = nullptr;
    size_t journalBase = 0;
};

TEST_F(CApiRequestsTest, GuardsComeFirst) {
    for (const auto &request : allRequests()) EXPECT_EQ(request.second(), -2) << request.first;
    initialize();
    for (const auto &request : allRequests()) {
        EXPECT_EQ(request.second(), -5) << request.first;
    }
    EXPECT_TRUE(waitUntil([] { return HostLogLines::containing("not started in tavrixSendGroupBlob") == 1; }));
}

// A stop that begins while a request is made, after the request's guard has
// passed: the request is either queued before the stop's own work (so its
// outcome arrives) or refused with -5 as a request after the stop is, never
// accepted and then overtaken by the stop to be dropped unseen. Two moments:
// the stop begins before the request looks at the run state (the hook runs
// it on the request's thread), and it begins on another thread after the
// request found the engine started, before the request is queued: the
// request's look and submission are one step, so that stop cannot move the
// run state until the request is queued, however long it is given (with a
// look and a submission apart, it moves the state in between and queues its
// work first). The file recording, application timer, audio refresh,
// service and presence requests share the frame.
std::atomic<bool> stopArmed{false};
std::thread racingStop;
std::atomic<bool> stopMovedTheStateInTheStep{false};

void stopWhenArmed() {
    if (stopArmed.exchange(false)) {
        EXPECT_EQ(tavrixStop(), 0);
    }
}

void stopFromAnotherThreadWhenArmed() {
    if (!stopArmed.exchange(false)) return;
    racingStop = std::thread([] { EXPECT_EQ(tavrixStop(), 0); });
    stopMovedTheStateInTheStep = waitUntil([] { return LibraryFrame::instance().runState() != rsStarted; },
                                           std::chrono::milliseconds(100));
}

void tickNowhere(int32_t, uint64_t) {}

TEST_F(CApiRequestsTest, ARequestRacingAStopIsQueuedBeforeItOrRefused) {
    std::vector<std::pair<const char *, std::function<int32_t()>>> requests = allRequests();
    requests.emplace_back("tavrixBeginFileRecording", [] { return tavrixBeginFileRecording("{}"); });
    requests.emplace_back("tavrixEndFileRecording", [] { return tavrixEndFileRecording("r"); });
    requests.emplace_back("tavrixRegisterForHighResolutionTimerNative",
                          [] { return tavrixRegisterForHighResolutionTimerNative(1000, &tickNowhere); });
    requests.emplace_back("tavrixUnregisterFromHighResolutionTimerNative",
                          [] { return tavrixUnregisterFromHighResolutionTimerNative(); });
    requests.emplace_back("tavrixRefreshAudioDevices", [] { return tavrixRefreshAudioDevices(); });
    requests.emplace_back("tavrixPlatformServiceDiscovered", [] { return tavrixPlatformServiceDiscovered("s", "{}"); });
    requests.emplace_back("tavrixPlatformServiceRediscovered",
                          [] { return tavrixPlatformServiceRediscovered("s", "{}"); });
    requests.emplace_back("tavrixPlatformServiceUndiscovered", [] { return tavrixPlatformServiceUndiscovered("s"); });
    requests.emplace_back("tavrixUpdatePresenceDescriptor", [] { return tavrixUpdatePresenceDescriptor("", "{}", 0); });
    initialize();
    struct Hooks {
        ~Hooks() {
            LibraryFrame::setBeforeQueueWhileStartedForTesting(nullptr);
            LibraryFrame::setAfterStartedLookForTesting(nullptr);
            if (racingStop.joinable()) racingStop.join();
        }
    } hooks;
    for (const bool beforeTheLook : {true, false}) {
        SCOPED_TRACE(beforeTheLook ? "a stop before the look" : "a stop between the look and the submission");
        LibraryFrame::setBeforeQueueWhileStartedForTesting(beforeTheLook ? &stopWhenArmed : nullptr);
        LibraryFrame::setAfterStartedLookForTesting(beforeTheLook ? nullptr : &stopFromAnotherThreadWhenArmed);
        for (const auto &request : requests) {
            const size_t stoppedBefore = recorder().eventsOfSlot(slotOf("onEngineStopped")).size();
            ASSERT_EQ(tavrixStart(), 0) << request.first;
            stopArmed = true;
            EXPECT_EQ(request.second(), beforeTheLook ? -5 : 0) << request.first;
            EXPECT_FALSE(stopArmed.load()) << request.first << ": the hook did not run";
            if (racingStop.joinable()) racingStop.join();
            EXPECT_FALSE(stopMovedTheStateInTheStep.exchange(false))
                << request.first << ": the stop moved the run state between the look and the submission";
            ASSERT_TRUE(waitUntil([&] {
                return recorder().eventsOfSlot(slotOf("onEngineStopped")).size() > stoppedBefore;
            })) << request.first;
        }
    }
    EXPECT_TRUE(waitUntil([] { return HostLogLines::containing("not started in tavrixAddGroupTimelineEvent") == 1; }));
    // The registration queued before the stop ended with it: the next start
    // takes a new one.
    LibraryFrame::setAfterStartedLookForTesting(nullptr);
    ASSERT_EQ(tavrixStart(), 0);
    EXPECT_EQ(tavrixRegisterForHighResolutionTimerNative(1000, &tickNowhere), 0);
    EXPECT_EQ(tavrixUnregisterFromHighResolutionTimerNative(), 0);
    EXPECT_EQ(tavrixStop(), 0);
}

TEST_F(CApiRequestsTest, EveryRequestIsQueuedAndReachesTheGroup) {
    startWithGroup();
    journalBase = journal->calls().size();
    for (const auto &request : allRequests()) EXPECT_EQ(request.second(), 0) << request.first;
    // Begin and end PCM power tracking each switch two trackers.
    const auto calls = forwarded(allRequests().size() + 2);
    EXPECT_EQ(calls.size(), allRequests().size() + 2);
    EXPECT_TRUE(waitUntil([] { return HostLogLines::containing("tavrixSendGroupBlob(A, 4 bytes)") == 1; }));
    EXPECT_EQ(HostLogLines::containing("tavrixBeginGroupTx(A, 1, 0)"), 1u);
    EXPECT_EQ(HostLogLines::containing("tavrixSetGroupRxVolume(A, 1, 2)"), 1u);
    EXPECT_EQ(HostLogLines::containing("tavrixReconfigureGroup()"), 1u);
}

TEST_F(CApiRequestsTest, ByteAndValueArguments) {
    startWithGroup();
    std::vector<uint8_t> big(65536, 7);
    struct Case {
        const char *name;
        std::function<int32_t()> call;
        int32_t result;
    };
    const std::vector<Case> cases = {
        {"blob size 0", [] { return tavrixSendGroupBlob("A", kBytes, 0, "{}"); }, -1},
        {"blob null bytes", [] { return tavrixSendGroupBlob("A", nullptr, 4, "{}"); }, -1},
        {"blob above the limit", [&] { return tavrixSendGroupBlob("A", big.data(), 65536, "{}"); }, -1},
        {"raw above the limit", [&] { return tavrixSendGroupRaw("A", big.data(), 65536, "{}"); }, -1},
        {"rtp above the limit", [&] { return tavrixSendGroupRtp("A", big.data(), 65536, "{}"); }, -1},
        {"rtp null bytes", [] { return tavrixSendGroupRtp("A", nullptr, 1, "{}"); }, -1},
        {"raw size 0", [] { return tavrixSendGroupRaw("A", kBytes, 0, "{}"); }, -1},
        {"timeline event null bytes", [] { return tavrixAddGroupTimelineEvent("A", "{}", nullptr, 4); }, -1},
        {"advanced empty", [] { return tavrixBeginGroupTxAdvanced("A", ""); }, -4},
        {"advanced null", [] { return tavrixBeginGroupTxAdvanced("A", nullptr); }, -4},
        {"advanced cut short", [] { return tavrixBeginGroupTxAdvanced("A", "{"); }, -4},
    };
    for (const Case &c : cases) EXPECT_EQ(c.call(), c.result) << c.name;
    EXPECT_TRUE(waitUntil([] { return HostLogLines::containing("failed to deserialize group tx advanced params") == 3; }));

    journalBase = journal->calls().size();
    EXPECT_EQ(tavrixSendGroupBlob("A", kBytes, 1, "{\"x\":1}"), 0);
    EXPECT_EQ(tavrixSendGroupRaw("A", big.data(), 65535, "{}"), 0);
    EXPECT_EQ(tavrixBeginGroupTxAdvanced("A", "{}"), 0);
    EXPECT_EQ(tavrixBeginGroupTxAdvanced("A", R"({"reBegin":true})"), 0);
    EXPECT_EQ(tavrixSetGroupRxTag("A", 65537), 0);
    EXPECT_EQ(tavrixRegisterGroupRtpHandler("A", 65536 + 96), 0);
    EXPECT_EQ(tavrixSetGroupRxVolume(nullptr, 1, 1), 0);
    EXPECT_EQ(tavrixAddGroupTimelineEvent("A", "{\"t\":1}", nullptr, 0), 0);
    EXPECT_EQ(tavrixAddGroupTimelineEvent("A", "{\"t\":2}", kBytes, 2), 0);
    const auto calls = forwarded(8);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "sendBlob(1,{\"x\":1},release=1,suppress=0)",
                         "sendRaw(65535,{},release=1,suppress=0)",
                         "beginTxAdvanced({},false)",
                         "beginTxAdvanced({\"reBegin\":true},true)",
                         "setRxTag(1)",
                         "registerRtpHandler(96)",
                         "addTimelineEvent({\"t\":1},null)",
                         "addTimelineEvent({\"t\":2},2)",
                     }));
    EXPECT_TRUE(waitUntil([] { return HostLogLines::containing("setGroupRxVolume/group '' not found") == 1; }));
    EXPECT_EQ(HostLogLines::containing("tavrixSetGroupRxTag(A, 1)"), 1u);
}

// Event JSON that a host may take for JSON but that the event could not keep
// (it would be stored without its attachment) is refused with the reason;
// nothing reaches the group. Text the parser judges otherwise still goes on.
TEST_F(CApiRequestsTest, TimelineEventJsonTheEventCannotKeepIsRefused) {
    startWithGroup();
    struct Case {
        const char *name;
        std::string json;
        // Names the fault in the error line.
        const char *reason;
    };
    const std::vector<Case> refused = {
        {"lone high surrogate", R"({"note":"\ud800"})", "a lone surrogate escape (\\ud800) at byte 9"},
        {"lone low surrogate", R"({"note":"x\uDC00y"})", "a lone surrogate escape (\\uDC00) at byte 10"},
        {"high surrogate before another high one", R"({"n":"\ud83d\ud83d"})",
         "a lone surrogate escape (\\ud83d) at byte 6"},
        {"surrogate in a key", R"({"\udfff":1})", "a lone surrogate escape (\\udfff) at byte 2"},
        {"after an escaped backslash", R"({"a":"\\","b":"\ud800"})", "a lone surrogate escape (\\ud800) at byte 15"},
        {"overlong slash", "{\"note\":\"\xC0\xAF\"}", "bytes that are not UTF-8 (C0 AF) at byte 9"},
        {"overlong NUL", "{\"note\":\"a\xC0\x80\"}", "bytes that are not UTF-8 (C0 80) at byte 10"},
        {"encoded surrogate", "{\"note\":\"\xED\xA0\x80\"}", "bytes that are not UTF-8 (ED A0) at byte 9"},
        {"past U+10FFFF", "{\"note\":\"\xF4\x90\x80\x80\"}", "bytes that are not UTF-8 (F4 90) at byte 9"},
        {"cut character at the end", "{\"note\":\"\xE2\x82", "bytes that are not UTF-8 (E2 82) at byte 9"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tavrixAddGroupTimelineEvent("A", c.json.c_str(), kBytes, 4), -4);
        EXPECT_EQ(tavrixUpdateGroupTimelineEvent("A", c.json.c_str(), nullptr, 0), -4);
        for (const char *exportName : {"tavrixAddGroupTimelineEvent", "tavrixUpdateGroupTimelineEvent"}) {
            const std::string line = std::string(exportName) + ": timelineEventJson holds " + c.reason + " - refused";
            EXPECT_TRUE(waitUntil([&] { return HostLogLines::containing(line) == 1; })) << line;
        }
    }

    // Pairs, escaped backslashes, valid UTF-8 and text that is not JSON at
    // all (which the event keeps without its JSON, as before) go on.
    const std::vector<std::string> accepted = {
        R"({"note":"\ud83d\ude00"})", R"({"note":"\\ud800"})", "{\"note\":\"\xC3\xA9\xF0\x9F\x98\x80\"}",
        "{not json", "",
    };
    journalBase = journal->calls().size();
    std::vector<std::string> expected;
    for (const std::string &json : accepted) {
        EXPECT_EQ(tavrixAddGroupTimelineEvent("A", json.c_str(), nullptr, 0), 0) << json;
        expected.push_back("addTimelineEvent(" + json + ",null)");
    }
    EXPECT_EQ(forwarded(accepted.size()), expected);
}

// Counters are read where they are kept, in one call, with no event.
TEST_F(CApiRequestsTest, GroupTrafficIsReadInPlace) {
    TavrixGroupTraffic entries[2] = {};
    entries[0].groupId = "A";
    entries[1].groupId = "nobody";
    EXPECT_EQ(tavrixReadGroupTraffic(entries, 2), -2);
    startWithGroup();
    EXPECT_EQ(tavrixReadGroupTraffic(nullptr, 1), -1);
    EXPECT_EQ(tavrixReadGroupTraffic(nullptr, 0), 0);
    ASSERT_TRUE(LibraryFrame::instance().engine.load()->engineMainQ().submitAndWait("count", [this] {
        group->countRxPacket(100);
        group->countRxPacket(60);
        group->countRxError();
        group->countTxPacket(40);
        group->noteTxEncryptionFailure();
    }));
    entries[1].found = 7;
    entries[1].rxBytes = 9;
    ASSERT_EQ(tavrixReadGroupTraffic(entries, 2), 0);
    const TavrixGroupTraffic &a = entries[0];
    EXPECT_EQ(a.found, 1);
    EXPECT_EQ(std::vector<uint64_t>({a.rxPackets, a.rxBytes, a.rxErrors, a.txPackets, a.txBytes, a.txErrors}),
              std::vector<uint64_t>({2, 160, 1, 1, 40, 1}));
    const TavrixGroupTraffic &nobody = entries[1];
    EXPECT_EQ(nobody.found, 0);
    EXPECT_EQ(nobody.rxBytes, 0u);
    EXPECT_STREQ(nobody.groupId, "nobody");
    EXPECT_TRUE(recorder().eventsOfSlot(slotOf("onGroupStatsReport")).empty());
}

TEST_F(CApiRequestsTest, EndingTransmissionGivesTheHostOneEnd) {
    startWithGroup();
    group->raise([](IGroupNotifications &n) { n.onGroupTxStarted("A", nullptr); });
    ASSERT_TRUE(waitUntil([&] { return recorder().eventsOfSlot(slotOf("onGroupTxStarted")).size() == 1; }));
    EXPECT_EQ(tavrixEndGroupTx("A"), 0);
    ASSERT_TRUE(waitUntil([&] { return recorder().eventsOfSlot(slotOf("onGroupTxEnded")).size() == 1; }));
    EXPECT_EQ(recorder().eventsOfSlot(slotOf("onGroupTxEnded"))[0].texts,
              (std::vector<std::string>{"A", R"({"groupTxDetail":{"id":"A","localPriority":0,"status":2,"txId":0}})"}));
    EXPECT_EQ(tavrixEndGroupTx("A"), 0);
    // A marker request behind the second end: once its failure event is in,
    // the end has been handled.
    EXPECT_EQ(tavrixQueryGroupStats("nothing"), 0);
    ASSERT_TRUE(waitUntil([&] { return recorder().eventsOfSlot(slotOf("onGroupStatsReportFailed")).size() == 1; }));
    EXPECT_EQ(recorder().eventsOfSlot(slotOf("onGroupTxEnded")).size(), 1u);
}

}  // namespace
