// The Engine's operations on existing groups: forwarding to the group,
// missing groups, transmit-end pairing, reconfiguration outcomes, byte
// ownership of sends and timeline events.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/engine_group_fixture.h"
#include "support/wait_until.h"
#include "tavrix/engine/i_engine_notifications.h"

namespace {

// Returns a fresh heap copy on each call, because the send and timeline operations take ownership
// of the array they are given. An empty list gives a non-null array of length zero.
std::unique_ptr<uint8_t[]> bytesOf(const std::vector<uint8_t> &values) {
    auto bytes = std::make_unique<uint8_t[]>(values.size());
    std::copy(values.begin(), values.end(), bytes.get());
    return bytes;
}

// Builds the detail as JSON text for exact comparison; nlohmann::json sorts its keys, so the order
// is fixed. txDetail("X", -9) gives
// {"groupTxDetail":{"id":"X","localPriority":0,"status":-9,"txId":0}}.
std::string txDetail(const std::string &id, int status) {
    return nlohmann::json({{"groupTxDetail", {{"id", id}, {"localPriority", 0}, {"status", status}, {"txId", 0}}}})
        .dump();
}

// Keeps the texts of onEngineGroupByGroupPcmPowerLevels.
class PowerLevelRecorder : public IEngineNotifications {
public:
    void onEngineStarted(const char *) override {}
    void onEngineStopped(const char *) override {}
    void onEngineAudioDevicesRefreshed(const char *) override {}
    void onEngineAudioDeviceEvent(const char *) override {}
    void onEngineGroupByGroupPcmPowerLevels(const char *json) override {
        // Reports arrive from the engine while the test thread polls reports(), so both sides take
        // the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        // A std::string must not be built from a null pointer, so a null report is kept as a
        // marker text.
        reports_.emplace_back(json != nullptr ? json : "(null)");
    }
    std::vector<std::string> reports() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    // Whether a report after the first `from` names exactly these ids.
    bool reportedIdsSince(size_t from, const std::set<std::string> &ids) const {
        // Works on a copy, so the JSON is parsed without holding up the callback. If from is not
        // below the number of reports, the loop does not run and the answer is false.
        const auto all = reports();
        for (size_t i = from; i < all.size(); ++i) {
            std::set<std::string> seen;
            for (const auto &level : nlohmann::json::parse(all[i])) seen.insert(level.at("id").get<std::string>());
            // The sets must be equal: a report naming A and B does not count when only B is asked
            // for, which is how the tracking test sees that A has dropped out.
            if (seen == ids) return true;
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> reports_;
};

class EngineGroupControlsTest : public EngineGroupFixture {
protected:
    std::vector<std::string> forwardedTo(const std::string &id) {
        std::vector<std::string> calls;
        onMain([&] {
            // For an id with no group the list stays empty. The calls are copied on the main
            // queue, where the groups are worked on, and compared on the test thread.
            if (GroupDouble *group = groups.find(id)) calls = group->forwarded;
        });
        return calls;
    }
};

struct Operation {
    const char *name;
    std::function<void(Engine &, const char *id)> call;
    // The failure event a missing group raises, or "" for none.
    const char *failureEvent;
    // Its detail text for group id "X" ("<null>" for none).
    std::string failureDetail;
    // What a known group "A" is asked, as recorded by the group double.
    std::string forwarded;
};

// One table serves both the unknown-group and the known-group test, so a new operation needs one
// row with both expectations. Rows run in order on the same group, and the known-group test also
// depends on which send comes last.
const std::vector<Operation> &operations() {
    static const std::vector<Operation> table = {
        {"beginGroupTx", [](Engine &e, const char *id) { e.beginGroupTx(id, 5, 3); }, "onGroupTxFailed",
         txDetail("X", -9), "beginTx(5,3)"},
        {"beginGroupTxAdvanced", [](Engine &e, const char *id) { e.beginGroupTxAdvanced(id, "{\"p\":1}", true); },
         "onGroupTxFailed", txDetail("X", -9), "beginTxAdvanced({\"p\":1},true)"},
        {"endGroupTx", [](Engine &e, const char *id) { e.endGroupTx(id); }, "", "", "endTx(2)"},
        {"muteGroupRx", [](Engine &e, const char *id) { e.muteGroupRx(id); }, "", "", "muteRx()"},
        {"unmuteGroupRx", [](Engine &e, const char *id) { e.unmuteGroupRx(id); }, "", "", "unmuteRx()"},
        {"muteGroupTx", [](Engine &e, const char *id) { e.muteGroupTx(id); }, "", "", "muteTx()"},
        {"unmuteGroupTx", [](Engine &e, const char *id) { e.unmuteGroupTx(id); }, "", "", "unmuteTx()"},
        {"setGroupRxTag", [](Engine &e, const char *id) { e.setGroupRxTag(id, 513); }, "", "", "setRxTag(513)"},
        {"setGroupRxVolume", [](Engine &e, const char *id) { e.setGroupRxVolume(id, -4, 77); }, "", "",
         "setRxVolume(-4,77)"},
        {"setGroupRules", [](Engine &e, const char *id) { e.setGroupRules(id, "{\"rxAudio\":[]}"); }, "", "",
         "setRules({\"rxAudio\":[]})"},
        {"reconfigureGroup", [](Engine &e, const char *id) { e.reconfigureGroup(id, R"({"id":"A","type":1})"); },
         "onGroupReconfigurationFailed", R"({"groupReconfigurationDetail":{"id":"","status":-6}})",
         "reconfigure(0)"},
        {"registerGroupRtpHandler", [](Engine &e, const char *id) { e.registerGroupRtpHandler(id, 96); }, "", "",
         "registerRtpHandler(96)"},
        {"unregisterGroupRtpHandler", [](Engine &e, const char *id) { e.unregisterGroupRtpHandler(id, 97); }, "", "",
         "unregisterRtpHandler(97)"},
        {"requestGroupStatsReport", [](Engine &e, const char *id) { e.requestGroupStatsReport(id); },
         "onGroupStatsReportFailed", "<null>", "requestStatsReport()"},
        {"requestGroupHealthReport", [](Engine &e, const char *id) { e.requestGroupHealthReport(id); },
         "onGroupHealthReportFailed", "<null>", "requestHealthReport()"},
        {"requestGroupTimelineReport", [](Engine &e, const char *id) { e.requestGroupTimelineReport(id, "{\"q\":1}"); },
         "onGroupTimelineReportFailed", "<null>", "requestTimelineReport({\"q\":1})"},
        {"sendGroupBlob", [](Engine &e, const char *id) { e.sendGroupBlob(id, bytesOf({1, 2, 3}), 3, "{\"b\":1}"); },
         "", "", "sendBlob(3,{\"b\":1},release=1,suppress=0)"},
        {"sendGroupRaw", [](Engine &e, const char *id) { e.sendGroupRaw(id, bytesOf({1, 2}), 2, "{}"); }, "", "",
         "sendRaw(2,{},release=1,suppress=0)"},
        {"sendGroupRtp", [](Engine &e, const char *id) { e.sendGroupRtp(id, bytesOf({9}), 1, "{\"pt\":96}"); }, "",
         "", "sendRtp(1,{\"pt\":96},release=1,suppress=0)"},
        {"addGroupTimelineEvent",
         [](Engine &e, const char *id) { e.addGroupTimelineEvent(id, "{\"ev\":1}", bytesOf({1, 2, 3, 4}), 4); }, "",
         "", "addTimelineEvent({\"ev\":1},4)"},
        {"updateGroupTimelineEvent",
         [](Engine &e, const char *id) { e.updateGroupTimelineEvent(id, "{\"ev\":2}", nullptr, 0); }, "", "",
         "updateTimelineEvent({\"ev\":2},null)"},
        {"deleteGroupTimelineEvent", [](Engine &e, const char *id) { e.deleteGroupTimelineEvent(id, "ev-9"); }, "",
         "", "deleteTimelineEvent(ev-9)"},
        {"beginGroupPcmPowerTracking", [](Engine &e, const char *id) { e.beginGroupPcmPowerTracking(id); }, "", "",
         "setPcmPowerTrackingIn(true)"},
        {"endGroupPcmPowerTracking", [](Engine &e, const char *id) { e.endGroupPcmPowerTracking(id); }, "", "",
         "setPcmPowerTrackingIn(false)"},
    };
    return table;
}

TEST_F(EngineGroupControlsTest, UnknownGroupsGiveOneWarningAndOnlyTheAwaitedFailureEvent) {
    startEngine();
    for (const Operation &op : operations()) {
        // Both recorders are emptied for each operation, so that a late or additional event is
        // charged to the row that caused it.
        subscriber.clear();
        logger.clear();
        op.call(*engine, "X");
        settle();
        // Each operation logs under its own name, for example "muteGroupRx/group 'X' not found",
        // which is why the table's names must match the engine's method names.
        const std::string warning = std::string(op.name) + "/group 'X' not found";
        EXPECT_EQ(logger.count(warning), 1u) << op.name;
        EXPECT_TRUE(logger.contains(2, "Engine", warning)) << op.name;
        const auto events = subscriber.events();
        // An empty failureEvent means that the host is not waiting for an answer. Such an
        // operation must raise nothing at all, and the warning is its only trace.
        if (op.failureEvent[0] == '\0') {
            EXPECT_TRUE(events.empty()) << op.name;
            continue;
        }
        ASSERT_EQ(events.size(), 1u) << op.name;
        EXPECT_EQ(events[0].name, op.failureEvent) << op.name;
        EXPECT_EQ(events[0].id, "X") << op.name;
        EXPECT_EQ(events[0].extra, op.failureDetail) << op.name;
    }
    // Byte arrays of the sends and timeline events above were freed by their
    // tasks: the sanitizer build's leak check fails the run otherwise.
}

TEST_F(EngineGroupControlsTest, KnownGroupsGetExactlyTheirOneCall) {
    startEngine();
    createGroup("A");
    for (const Operation &op : operations()) {
        // Emptying the list first makes calls[0] below the call of this row and not one left by
        // the row before.
        onMain([&] { groups.find("A")->forwarded.clear(); });
        op.call(*engine, "A");
        settle();
        const auto calls = forwardedTo("A");
        ASSERT_FALSE(calls.empty()) << op.name;
        EXPECT_EQ(calls[0], op.forwarded) << op.name;
    }
    onMain([&] {
        GroupDouble *a = groups.find("A");
        // The three arrays are those of sendGroupBlob, sendGroupRaw and sendGroupRtp, each
        // recorded with release=1. The last bytes are {9} because sendGroupRtp is the last send in
        // the table.
        EXPECT_EQ(a->releasedByteArrays, 3);
        EXPECT_EQ(a->lastSentBytes, (std::vector<uint8_t>{9}));
    });
}

TEST_F(EngineGroupControlsTest, ReconfigurationOutcomes) {
    startEngine();
    createGroup("A");
    struct Case {
        const char *name;
        std::string id;
        std::string json;
        bool groupAccepts;
        int32_t groupStatus;
        const char *event;
        int32_t status;
    };
    // The text is judged before the group is looked up: "{" for the unknown X gives -3, while
    // readable text for X gives -6. A refusal passes on the group's own status, here -17.
    const std::vector<Case> cases = {
        {"accepted", "A", R"({"id":"A","type":1})", true, 0, "onGroupReconfigured", 0},
        {"refused by the group", "A", R"({"id":"A","type":1})", false, -17, "onGroupReconfigurationFailed", -17},
        {"unreadable text", "A", "not json", true, 0, "onGroupReconfigurationFailed", -3},
        {"unreadable text, unknown group", "X", "{", true, 0, "onGroupReconfigurationFailed", -3},
        {"unknown group", "X", R"({"id":"X","type":1})", true, 0, "onGroupReconfigurationFailed", -6},
    };
    for (const Case &c : cases) {
        subscriber.clear();
        logger.clear();
        // Both answers are set afresh for every case, so the refusal with -17 does not carry over
        // into the cases after it.
        onMain([&] {
            groups.find("A")->reconfigureResult = c.groupAccepts;
            groups.find("A")->reconfigureStatus = c.groupStatus;
        });
        engine->reconfigureGroup(c.id.c_str(), c.json.c_str());
        settle();
        const auto events = subscriber.events();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].name, c.event) << c.name;
        EXPECT_EQ(events[0].id, c.id) << c.name;
        // The id inside the detail is empty in every outcome; the group is identified by the
        // event's id alone.
        EXPECT_EQ(events[0].extra,
                  nlohmann::json({{"groupReconfigurationDetail", {{"id", ""}, {"status", c.status}}}}).dump())
            << c.name;
        // Only the last case gets as far as the lookup of a missing group. The unreadable text for
        // X fails earlier and must not log this warning.
        EXPECT_EQ(logger.count("reconfigureGroup/group 'X' not found"), c.status == -6 ? 1u : 0u) << c.name;
    }
}

TEST_F(EngineGroupControlsTest, EndingTransmissionPassesOnExactlyOneEndPerStart) {
    startEngine();
    createGroup("A");
    GroupDouble *a = groups.find("A");
    a->raise([](IGroupNotifications &n) { n.onGroupTxStarted("A", "{\"started\":1}"); });
    settle();
    ASSERT_EQ(subscriber.count("onGroupTxStarted"), 1u);
    // Marks the double as transmitting so that it has an end of its own to report. The host must
    // still see a single end, whichever side reports it.
    onMain([&] { a->transmitting = true; });

    engine->endGroupTx("A");
    settle();
    auto ended = subscriber.named("onGroupTxEnded");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].id, "A");
    // The Engine's own detail, not the group's (which carries txId 7).
    EXPECT_EQ(ended[0].extra, txDetail("A", 2));

    // The first end has used up the passed-on start, so a repeated request from the host raises no
    // second event.
    engine->endGroupTx("A");
    settle();
    EXPECT_EQ(subscriber.count("onGroupTxEnded"), 1u);

    // A group that already stopped on its own still gives the host its end.
    subscriber.clear();
    // This time transmitting is not set again, so the end expected below has to come from the
    // engine's record of the start.
    a->raise([](IGroupNotifications &n) { n.onGroupTxStarted("A", nullptr); });
    settle();
    engine->endGroupTx("A");
    settle();
    ASSERT_EQ(subscriber.count("onGroupTxEnded"), 1u);
    EXPECT_EQ(subscriber.named("onGroupTxEnded")[0].extra, txDetail("A", 2));

    // Without a passed-on start there is nothing to end.
    subscriber.clear();
    // The group transmits, but the host was never told of a start, so its end must stay hidden as
    // well.
    onMain([&] { a->transmitting = true; });
    engine->endGroupTx("A");
    settle();
    EXPECT_EQ(subscriber.count("onGroupTxEnded"), 0u);
}

// A start passed on whose group goes without reporting its end (the leave
// did not end the transmission) still gets exactly one end, before the
// group's deletion; a start reported once its group is gone could never be
// ended, and reaches the host as the failure.
TEST_F(EngineGroupControlsTest, AStartPassedOnEndsWithItsGroup) {
    startEngine();
    createGroup("A");
    // The pointer is used again after deleteGroup(), so this test relies on the double outliving
    // its removal from the engine.
    GroupDouble *a = groups.find("A");
    a->raise([](IGroupNotifications &n) { n.onGroupTxStarted("A", nullptr); });
    settle();
    subscriber.clear();
    engine->deleteGroup("A");
    settle();
    // The comparison covers the order too: the transmission is ended first, then the group is
    // disconnected, and its deletion comes last.
    EXPECT_EQ(subscriber.names(),
              (std::vector<std::string>{"onGroupTxEnded A", "onGroupDisconnected A", "onGroupDeleted A"}));
    EXPECT_EQ(subscriber.named("onGroupTxEnded")[0].extra, txDetail("A", 2));

    subscriber.clear();
    // Both late reports come from a group that the engine has already deleted. The start is turned
    // into a failure with status -9, the same as for a begin on an unknown group, and the end
    // after it is swallowed.
    a->raise([](IGroupNotifications &n) {
        n.onGroupTxStarted("A", nullptr);
        n.onGroupTxEnded("A", nullptr);
    });
    settle();
    EXPECT_EQ(subscriber.names(), (std::vector<std::string>{"onGroupTxFailed A"}));
    EXPECT_EQ(subscriber.named("onGroupTxFailed")[0].extra, txDetail("A", -9));
}

TEST_F(EngineGroupControlsTest, RequestsMadeWhileStoppedAreDroppedAndFreeTheirBytes) {
    startEngine();
    createGroup("A");
    // The groups are removed on the main queue before the stop, since that queue has to be running
    // for the work to be done.
    onMain([&] { engine->deleteAllGroupsForStop(); });
    engine->stop();
    engine->sendGroupBlob("A", bytesOf({1, 2, 3}), 3, "{}");
    engine->addGroupTimelineEvent("A", "{}", bytesOf({1}), 1);
    engine->requestGroupStatsReport("A");
    // Group A is gone, so a stats request that was actually carried out would raise this failure,
    // as the table above expects for unknown groups. A count of zero shows that it was dropped.
    EXPECT_EQ(subscriber.count("onGroupStatsReportFailed"), 0u);
    ASSERT_TRUE(engine->start());
}

// Begins and ends tracking on two groups and follows the shared timer through the log: it starts
// with the first tracked group, survives the end of one of two, and stops with the last.
TEST_F(EngineGroupControlsTest, PcmPowerTrackingSharesOneRegistrationWhileAnyGroupTracks) {
    PowerLevelRecorder levels;
    startEngine();
    ASSERT_TRUE(engine->setEngineNotificationSubscriber(&levels));
    createGroup("A");
    createGroup("B");
    onMain([&] { groups.find("A")->pcmPowerIn = 1.5; });
    const std::string starting = "starting core timer for 100000000 nanos";
    const std::string stopping = "stopping core timer for 100000000 nanos";

    engine->beginGroupPcmPowerTracking("A");
    // The repeated begin for A is deliberate. Tracking is a state and not a count, so the single
    // end for A further down is enough to take it out of the reports.
    engine->beginGroupPcmPowerTracking("A");
    engine->beginGroupPcmPowerTracking("B");
    settle();
    EXPECT_EQ(logger.count(starting), 1u);
    EXPECT_EQ(logger.count("beginGroupPcmPowerTracking/no existing pcm power tracking, starting timer"), 1u);
    ASSERT_TRUE(waitUntil([&] { return levels.reportedIdsSince(0, {"A", "B"}); }));
    for (const auto &level : nlohmann::json::parse(levels.reports().back())) {
        // Every entry holds just id, in and out. Only A was given an input power, so A reads 1.5
        // and B stays at 0.0.
        EXPECT_EQ(level.size(), 3u);
        EXPECT_EQ(level.at("in").get<double>(), level.at("id") == "A" ? 1.5 : 0.0);
        EXPECT_EQ(level.at("out").get<double>(), 0.0);
    }

    engine->endGroupPcmPowerTracking("A");
    settle();
    EXPECT_EQ(logger.count(stopping), 0u);
    // Remembers how many reports existed once the end had taken effect, so that earlier reports,
    // which still name A, are left out of the search.
    const size_t seen = levels.reports().size();
    ASSERT_TRUE(waitUntil([&] { return levels.reportedIdsSince(seen, {"B"}); }));

    engine->endGroupPcmPowerTracking("B");
    settle();
    EXPECT_EQ(logger.count("endGroupPcmPowerTracking/no more pcm power tracking, stopping timer"), 1u);
    EXPECT_EQ(logger.count(stopping), 1u);

    // Ending again, with nothing tracked anywhere, finds nothing to remove.
    engine->endGroupPcmPowerTracking("A");
    settle();
    EXPECT_EQ(logger.count(stopping), 1u);
    // levels is a local object and the engine outlives the test body, so the engine has to let go
    // of it here. Settling lets queued work finish before it is destroyed.
    engine->setEngineNotificationSubscriber(nullptr);
    settle();
}

}  // namespace
