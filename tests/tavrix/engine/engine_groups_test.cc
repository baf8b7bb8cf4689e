/*
 * These tests drive an engine's group calls (create, join, leave, delete and the bulk forms) and
 * check what comes out: subscriber events, log lines and calls noted in a journal. The groups are
 * doubles made by the fixture's factory, so a test can script how one configures or leaves, and
 * can raise notifications through it as a real group would. Policy and factory changes are made
 * before startEngine(), and settle() follows the engine calls so that their queued work has run
 * before results are read. The subscriber, logger and journal accumulate across steps, which is
 * why tests clear them before a step whose events they count exactly.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/group.h"
#include "support/engine_group_fixture.h"
#include "support/recording_timeline_manager.h"
#include "tavrix/codecs/rtp_payload_manager.h"

namespace {

// Builds the exact text expected as the extra of a creation event. The comparison is on strings,
// not on parsed JSON, so key order and spacing count: detail("A", 1) gives
// {"groupCreationDetail":{"id":"A","status":1}}. In these tests status 1 goes with success, and
// zero or a negative number with failure.
std::string detail(const std::string &id, int status) {
    return nlohmann::json({{"groupCreationDetail", {{"id", id}, {"status", status}}}}).dump();
}

// Adds device registration to the group fixture. The helper uses the running engine, so
// startEngine() has to come first.
class EngineGroupsTest : public EngineGroupFixture {
protected:
    // Registers an application output device with the given hardware id.
    void registerOutput(const std::string &hardwareId) {
        nlohmann::json descriptor = {{"samplingRate", 16000}, {"channels", 2}, {"direction", 2},
                                     {"hardwareId", hardwareId}, {"name", "app"}};
        // A failed ASSERT returns from this helper only; the calling test would carry on without
        // the device.
        ASSERT_GT(engine->audioDeviceRegister(descriptor.dump().c_str(), nullptr), 0);
    }
};

// Runs a table of bad configurations through creation. Each must give one onGroupCreateFailed with
// its own status, one explaining failure line, and no new group.
TEST_F(EngineGroupsTest, CreationOutcomes) {
    policy.json["networking"]["rtpProfile"] = {{"jitterMinMs", 321}};
    startEngine();
    // "spk" exists as an output only. That lets a later case name it as an input and be refused
    // with -12 because the direction is wrong, not because the id is unknown.
    registerOutput("spk");
    // "A" has to exist before the table runs, as the "existing id" case expects -3 for a second
    // group of that id.
    createGroup("A");
    ASSERT_EQ(subscriber.count("onGroupCreated"), 1u);
    subscriber.clear();
    logger.clear();

    struct Case {
        const char *name;
        std::string json;
        // The id the failure event must carry. It is empty where no id can be read from the text,
        // as with "not json", but "Z" where the JSON parses and is refused later.
        std::string id;
        int status;
        std::string line;  // an error line the failure must write, or ""
    };
    // The first failing check decides the status, so each entry is valid up to the one fault it
    // shows. The last entry turns transmit off and still gets -9: the encoder is checked even when
    // it would not be used.
    const std::vector<Case> cases = {
        {"empty text", "", "", -1, "createGroup/failed configuration: createGroup/empty configuration"},
        {"not json", "not json", "", -5, "createGroup/failed configuration: cannot deserialize group object"},
        {"array", "[]", "", -5, ""},
        {"both relay forms",
         R"({"id":"Z","type":1,"zuvanpoints":[{"host":{"address":"h","port":1}}],)"
         R"("zuvanpointCluster":{"zuvanpoints":[{"host":{"address":"h","port":1}}]}})",
         "Z", -2, "createGroup/failed configuration: cannot have zuvanpoints and zuvanpointCluster"},
        {"existing id", groupJson("A"), "A", -3, "createGroup/group 'A' already exists"},
        {"input names an output", R"({"id":"I","type":1,"audio":{"inputHardwareId":"spk"}})", "I", -12,
         "createGroup/failed configuration: audio input device not found in registry"},
        {"output not registered", R"({"id":"O","type":1,"audio":{"outputHardwareId":"nothing"}})", "O", -13,
         "createGroup/failed configuration: audio output device not found in registry"},
        {"unsupported encoder", R"({"id":"E","type":1,"txAudio":{"encoder":999}})", "E", -9,
         "encoder 999 is not supported on this platform"},
        {"unknown encoder, transmit off", R"({"id":"F","type":1,"txAudio":{"enabled":false,"encoder":999,"encoderName":"x"}})",
         "F", -9, "unsupported audio encoder 999/x"},
    };
    for (const Case &c : cases) {
        subscriber.clear();
        logger.clear();
        engine->createGroup(c.json.c_str());
        settle();
        // A copy of the events is taken after settle(), and the size is asserted first because the
        // lines below index element 0.
        auto events = subscriber.events();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].name, "onGroupCreateFailed") << c.name;
        EXPECT_EQ(events[0].id, c.id) << c.name;
        EXPECT_EQ(events[0].extra, detail(c.id, c.status)) << c.name;
        if (!c.line.empty()) {
            // count() matches a whole line, not a part of one. "encoder 999 is not supported on
            // this platform" is therefore a line of its own, written besides the
            // "createGroup/failed configuration: ..." line that is checked below.
            EXPECT_EQ(logger.count(c.line), 1u) << c.name;
        }
        // With -3 the id belongs to the group made earlier, which must stay; for the other
        // statuses nothing may be left in the table.
        if (c.status != -3) {
            EXPECT_FALSE(hasGroup(c.id)) << c.name;
        }
        // Each failure line says why after its colon.
        const std::string failed = "createGroup/failed configuration: ";
        // The searched text ends in a colon and a space, so a line longer than it has a reason
        // after them. The "existing id" case must write such a line too, besides its "already
        // exists" one.
        const auto lines = logger.linesContaining(failed);
        EXPECT_EQ(lines.size(), 1u) << c.name;
        for (const auto &line : lines) EXPECT_GT(line.text.size(), failed.size()) << c.name << ": " << line.text;
    }
    // The refused duplicate must not have replaced or removed the first "A".
    EXPECT_TRUE(hasGroup("A"));
    EXPECT_FALSE(hasGroup("E"));
    EXPECT_FALSE(hasGroup("I"));
}

// Checks which values creation fills in from the policy and which it leaves as the group gave
// them, then how the engine wires itself to the new group.
TEST_F(EngineGroupsTest, SuccessReportsOnceAndCompletesTheConfiguration) {
    policy.json["networking"]["rtpProfile"] = {{"jitterMinMs", 321}};
    policy.json["internals"]["stickyTidHangSecs"] = 7;
    startEngine();
    // "A" leaves out the jitter value and gives a hang time of 0, while "B" sets both. The pair
    // shows that a value left out, or a hang time of 0, is replaced and any other is kept.
    engine->createGroup(R"({"id":"A","type":1,"txAudio":{"encoder":1},"stickyTidHangSecs":0})");
    engine->createGroup(R"({"id":"B","type":1,"txAudio":{"encoder":1},"rtpProfile":{"jitterMinMs":222},"stickyTidHangSecs":3})");
    settle();
    auto created = subscriber.named("onGroupCreated");
    ASSERT_EQ(created.size(), 2u);
    // The two creations are sent without a settle() between them, so this also checks that events
    // come in call order.
    EXPECT_EQ(created[0].id, "A");
    EXPECT_EQ(created[0].extra, detail("A", 1));
    GroupDouble *a = groups.find("A");
    GroupDouble *b = groups.find("B");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Policy has 321 and 7. "A" takes both; "B" keeps its own 222 and 3.
    EXPECT_EQ(a->configured->rtpProfile.jitterMinMs, 321);
    EXPECT_EQ(b->configured->rtpProfile.jitterMinMs, 222);
    EXPECT_EQ(a->configured->stickyTidHangSecs, 7);
    EXPECT_EQ(b->configured->stickyTidHangSecs, 3);
    EXPECT_EQ(a->configured->interfaceName, engine->policy().networking.defaultNic);
    EXPECT_NE(a->configured->txAudio.resolvedCodecId, 0);
    // The group must run on the engine's own main queue, compared by address, not on an equal
    // queue elsewhere.
    EXPECT_EQ(a->taskQueue, &engine->engineMainQ());
    EXPECT_EQ(a->engine, engine.get());
    // A count above 2 would mean that creation kept an extra reference, and the group would then
    // outlive its deletion.
    EXPECT_EQ(a->getRefCount(), 2);  // the table's and the factory's
}

// A relay server set not to sign the link's messages is named once per
// entry when a group is created: the link signs none either way.
TEST_F(EngineGroupsTest, RelayServersSetNotToSignAreNamedAtCreation) {
    startEngine();
    logger.clear();
    // Only the second entry sets the key, so the message must say index 1, counted from zero. The
    // first entry and group "T" leave the key out and must cause no message.
    engine->createGroup(R"({"id":"S","type":3,"zuvanpointCluster":{"zuvanpoints":[)"
                        R"({"host":{"address":"a","port":1}},)"
                        R"({"host":{"address":"b","port":1},"disableMessageSigning":true}]}})");
    engine->createGroup(R"({"id":"T","type":3,"zuvanpoints":[{"host":{"address":"a","port":1}}]})");
    settle();
    EXPECT_EQ(logger.count("group 'S': key \"zuvanpointCluster.zuvanpoints[1].disableMessageSigning\" is set but has "
                           "no effect: the relay link signs none of its messages, whatever this says"),
              1u);
    // Searches every line for the key's name, so a differently worded message about the other
    // entry or about "T" would raise the count to 2 and fail.
    size_t named = 0;
    for (const RecordingLogger::Line &line : logger.lines()) {
        named += line.text.find("disableMessageSigning") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(named, 1u);
}

// A group that refuses its configuration can give a reason, which becomes the status of the
// failure event. Without one the status is 0.
TEST_F(EngineGroupsTest, ConfigureRefusalCarriesTheGroupsReason) {
    startEngine();
    // The hook is applied to each double as it is made, before the engine configures it.
    groups.prepare = [](GroupDouble &group) {
        group.configureResult = false;
        group.configureReason = -6;
    };
    engine->createGroup(groupJson("A").c_str());
    // "A" has to be finished before the hook is replaced below; otherwise it could be made with
    // the second hook and lose its reason of -6.
    settle();
    groups.prepare = [](GroupDouble &group) { group.configureResult = false; };
    engine->createGroup(groupJson("B").c_str());
    settle();
    auto failed = subscriber.named("onGroupCreateFailed");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].extra, detail("A", -6));
    EXPECT_EQ(failed[1].extra, detail("B", 0));
    // Each failure has one line, and it says why after its colon.
    EXPECT_EQ(logger.count("createGroup/failed configuration"), 0u);
    // count() above finds no line that is just the bare prefix, while this search finds the prefix
    // inside longer lines, one for each of the two failures.
    EXPECT_EQ(logger.linesContaining("createGroup/failed configuration").size(), 2u);
    // Reason -6 is turned into words naming the configuration key; a reason of 0 has no such
    // words, so the line for "B" falls back to the status number.
    EXPECT_EQ(logger.count("createGroup/failed configuration: the group cannot set up its payload encryption "
                           "(\"cryptoPassword\")"),
              1u);
    EXPECT_EQ(logger.count("createGroup/failed configuration: the group refused its configuration (status 0)"), 1u);
    // The partly built groups are gone: only the factory holds them.
    for (GroupDouble *group : groups.made()) EXPECT_EQ(group->getRefCount(), 1);
}

// A step that throws (an allocation, a reader) fails the creation with a
// line that says what was thrown, never a bare one.
TEST_F(EngineGroupsTest, AThrowingStepFailsTheCreationSayingWhat) {
    startEngine();
    // The exception must be caught inside creation: the caller still gets a normal failure event
    // with status 0, and the exception's own text ends the log line.
    groups.prepare = [](GroupDouble &group) { group.configureThrows = true; };
    engine->createGroup(groupJson("A").c_str());
    settle();
    EXPECT_EQ(subscriber.names(), std::vector<std::string>{"onGroupCreateFailed A"});
    EXPECT_EQ(subscriber.named("onGroupCreateFailed")[0].extra, detail("A", 0));
    EXPECT_EQ(logger.count("createGroup/failed configuration"), 0u);
    EXPECT_EQ(logger.count("createGroup/failed configuration: configure threw for the test"), 1u);
    EXPECT_FALSE(hasGroup("A"));
}

// A group no join can connect directly (neither an rx nor a tx address, or
// an rx address that is no IP address) is still made, for what else it may
// serve, and its creation says once that it cannot connect. A relay group
// says so only when it would fail over to its direct path; one with an
// application transport, whose device decides, never does.
TEST_F(EngineGroupsTest, AGroupNoJoinCanConnectIsMadeAndItsCreationSaysSo) {
    startEngine();
    // One relay entry shared by the two relay cases, so they differ only in the failover flag.
    const nlohmann::json relay = nlohmann::json::array({{{"host", {{"address", "h"}, {"port", 1}}}}});
    struct Case {
        const char *name;
        nlohmann::json json;
        const char *line;  // the warning, or null for none
    };
    const Case cases[] = {
        {"type and id alone", {{"type", 1}},
         "createGroup/group 'G' is created, but the group has no rx or tx address: a join cannot connect it"},
        {"a host name to receive on", {{"type", 1}, {"rx", {{"address", "localhost"}, {"port", 9}}}},
         "createGroup/group 'G' is created, but the rx address 'localhost' is not an IP address: a join cannot "
         "connect it"},
        {"an rx address", {{"type", 1}, {"rx", {{"address", "239.1.1.1"}, {"port", 9}}}}, nullptr},
        {"only a tx address", {{"type", 1}, {"tx", {{"address", "127.0.0.1"}, {"port", 9}}}}, nullptr},
        {"relay only", {{"type", 3}, {"zuvanpoints", relay}}, nullptr},
        {"relay failing over", {{"type", 3}, {"zuvanpoints", relay}, {"enableMulticastFailover", true}},
         "createGroup/group 'G' is created, but the group has no rx or tx address: a multicast failover cannot "
         "connect it"},
        {"an application transport", {{"type", 3}, {"appTransport", {{"enabled", true}, {"id", "radio"}}}}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        subscriber.clear();
        logger.clear();
        // The table is const, so the id is added to a copy.
        nlohmann::json json = c.json;
        json["id"] = "G";
        engine->createGroup(json.dump().c_str());
        settle();
        // A configuration that cannot connect is still a success to the subscriber. The warning is
        // in the log only.
        EXPECT_EQ(subscriber.names(), std::vector<std::string>{"onGroupCreated G"});
        const auto warned = logger.linesContaining("is created, but");
        if (c.line == nullptr) {
            EXPECT_TRUE(warned.empty());
        } else {
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_EQ(warned[0].text, c.line);
            EXPECT_EQ(warned[0].level, kLogWarning);
        }
        // Each case uses the id "G" again, so the group has to be gone before the next round;
        // otherwise creation would fail with -3.
        engine->deleteGroup("G");
        settle();
    }
}

// An audio group that names no transmit codec (no "txAudio", one that
// leaves "encoder" out, or encoder 0 with no name) transmits with the
// default encoder, 21; one that names a codec this engine cannot make is
// refused, the failure line naming the encoder.
TEST_F(EngineGroupsTest, AGroupThatNamesNoCodecTakesTheDefaultEncoder) {
    startEngine();
    // The expected codec id is asked of the engine's own payload manager and not written as a
    // number, so the test follows the table the engine runs with. Zero means not resolved, hence
    // the check below.
    const int32_t opus8000 =
        static_cast<int32_t>(engine->getRtpPayloadManager()->resolveCodecId(ConfigurationObjects::TxAudio::ctOpus8000, ""));
    ASSERT_NE(opus8000, 0);
    struct Case {
        const char *name;
        // The group's "txAudio", or null for none.
        const char *txAudio;
        // The failure line, or null where the group is made with encoder 21.
        const char *refusal;
    };
    // The default applies only where no codec is named at all. Encoder 0 with a name counts as
    // naming one, so it is refused and not replaced by 21, and turning transmit off changes
    // neither rule.
    const Case cases[] = {
        {"no txAudio", nullptr, nullptr},
        {"an empty txAudio", "{}", nullptr},
        {"encoder 0", R"({"encoder":0})", nullptr},
        {"transmit off, no encoder", R"({"enabled":false})", nullptr},
        {"an unsupported encoder", R"({"encoder":999})",
         "createGroup/failed configuration: txAudio encoder 999 is not supported on this platform"},
        {"encoder 0 with a name", R"({"encoder":0,"encoderName":"ctG711ulaw"})",
         "createGroup/failed configuration: txAudio encoder 0 is not supported on this platform"},
        {"transmit off, a codec this engine has not", R"({"enabled":false,"encoder":999,"encoderName":"x"})",
         "createGroup/failed configuration: txAudio encoder 999 with the name 'x' is no codec of this engine"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        subscriber.clear();
        logger.clear();
        // Groups made by earlier cases are left in place, so each case needs an id of its own: T0,
        // T1 and so on.
        const std::string id = "T" + std::to_string(n++);
        nlohmann::json json = {{"id", id}, {"type", 1}};
        if (c.txAudio != nullptr) json["txAudio"] = nlohmann::json::parse(c.txAudio);
        engine->createGroup(json.dump().c_str());
        settle();
        if (c.refusal == nullptr) {
            ASSERT_EQ(subscriber.count("onGroupCreated"), 1u) << logger.count("createGroup/failed configuration");
            GroupDouble *group = groups.find(id);
            ASSERT_NE(group, nullptr);
            // Both fields are checked because the default must be written into the configuration
            // and also resolved to the codec it stands for.
            EXPECT_EQ(group->configured->txAudio.encoder, ConfigurationObjects::TxAudio::ctOpus8000);
            EXPECT_EQ(group->configured->txAudio.resolvedCodecId, opus8000);
        } else {
            ASSERT_EQ(subscriber.count("onGroupCreateFailed"), 1u);
            // Status -9 is the same for all three refusals; only the log line tells them apart.
            EXPECT_EQ(subscriber.events()[0].extra, detail(id, -9));
            EXPECT_EQ(logger.count(c.refusal), 1u) << logger.linesContaining("createGroup").size();
            EXPECT_FALSE(hasGroup(id));
        }
    }
}

// Where the engine's codec table has no default encoder, a group that names
// no codec is refused, the line saying it was the default that failed.
TEST_F(EngineGroupsTest, WithoutTheDefaultEncoderAGroupThatNamesNoCodecIsRefusedSayingSo) {
    // The table is reduced to codec type 1, so the default 21 has nothing to resolve to, while
    // "U", which names encoder 1, can still be made.
    policy.json["rtpMap"] = nlohmann::json::array({{{"tavrixType", 1}, {"rtpPayloadType", 0}, {"name", "ctG711ulaw"}}});
    startEngine();
    engine->createGroup(R"({"id":"N","type":1})");
    engine->createGroup(R"({"id":"U","type":1,"txAudio":{"encoder":1}})");
    settle();
    EXPECT_EQ(subscriber.names(), (std::vector<std::string>{"onGroupCreateFailed N", "onGroupCreated U"}));
    // Two separate lines are expected, a bare one about encoder 21 and the failure line below,
    // which adds that it was the default and not something the group asked for.
    EXPECT_EQ(logger.count("encoder 21 is not supported on this platform"), 1u);
    EXPECT_EQ(logger.count("createGroup/failed configuration: the default txAudio encoder 21 is not supported on "
                           "this platform"),
              1u);
}

TEST_F(EngineGroupsTest, WithoutMakersCreationFailsNamingWhatIsMissing) {
    // Passing false starts the engine without the makers of groups. The engine itself must still
    // start, and creation must answer with a failure event, not silence.
    startEngine(false);
    createGroup("A");
    auto failed = subscriber.named("onGroupCreateFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].extra, detail("A", 0));
    EXPECT_EQ(logger.count("createGroup/failed configuration: this build has no group implementation"), 1u);
}

// An unknown input device and encoder 999 would fail a group of type 1 with -12 or -9. Types 2 and
// 3 must be created despite them.
TEST_F(EngineGroupsTest, PresenceAndRawGroupsSkipDeviceAndEncoderChecks) {
    startEngine();
    engine->createGroup(R"({"id":"P","type":2,"audio":{"inputHardwareId":"none"},"txAudio":{"encoder":999}})");
    engine->createGroup(R"({"id":"R","type":3,"audio":{"inputHardwareId":"none"},"txAudio":{"encoder":999}})");
    settle();
    EXPECT_EQ(subscriber.count("onGroupCreated"), 2u);
}

// Follows two groups through their life, one joined and one never joined, to show which events
// depend on the group having been joined.
TEST_F(EngineGroupsTest, JoinLeaveAndDeleteReportEachOutcomeOnce) {
    startEngine();
    createGroup("A");
    createGroup("B");
    subscriber.clear();

    engine->joinGroup("nobody");
    settle();
    ASSERT_EQ(subscriber.names(), std::vector<std::string>{"onGroupJoinFailed nobody"});
    EXPECT_EQ(subscriber.events()[0].extra, "<null>");
    subscriber.clear();

    // Never joined: no onGroupLeft, even though the group raises one.
    engine->leaveGroup("B");
    settle();
    EXPECT_EQ(subscriber.count("onGroupLeft"), 0u);

    engine->joinGroup("A");
    settle();
    // The join has already been reported by now, so this is a second onGroupJoined from the group.
    // The count of 1 below shows that the engine passes on only the first.
    groups.find("A")->raise([](IGroupNotifications &n) { n.onGroupJoined("A", nullptr); });
    settle();
    EXPECT_EQ(subscriber.count("onGroupJoined"), 1u);
    EXPECT_EQ(subscriber.count("onGroupConnected"), 1u);

    engine->leaveGroup("A");
    settle();
    EXPECT_EQ(subscriber.count("onGroupLeft"), 1u);
    // A leave resets that state: joining again is reported again, which makes 2 since the last
    // clear.
    engine->joinGroup("A");
    settle();
    EXPECT_EQ(subscriber.count("onGroupJoined"), 2u);

    subscriber.clear();
    engine->deleteGroup("A");
    engine->deleteGroup("B");
    settle();
    // "A" is joined when deleted, so its leave is reported first. "B" was never joined and has no
    // onGroupLeft, but both are disconnected before they are deleted.
    EXPECT_EQ(subscriber.names(),
              (std::vector<std::string>{"onGroupLeft A", "onGroupDisconnected A", "onGroupDeleted A",
                                        "onGroupDisconnected B", "onGroupDeleted B"}));
    EXPECT_FALSE(hasGroup("A"));
    // Deleting again only logs.
    subscriber.clear();
    engine->deleteGroup("A");
    engine->leaveGroup("A");
    settle();
    EXPECT_TRUE(subscriber.events().empty());
    EXPECT_EQ(logger.count("deleteGroup/group 'A' not found"), 1u);
}

// The engine tracks whether a transmit start has been passed on and drops whatever does not change
// that state.
TEST_F(EngineGroupsTest, TransmitStartAndEndArePassedOnInPairs) {
    startEngine();
    createGroup("A");
    GroupDouble *a = groups.find("A");
    // Of these five, the first end has no start before it, the second start repeats, and the last
    // end repeats. That leaves one start and one end.
    a->raise([](IGroupNotifications &n) {
        n.onGroupTxEnded("A", nullptr);
        n.onGroupTxStarted("A", nullptr);
        n.onGroupTxStarted("A", nullptr);
        n.onGroupTxEnded("A", nullptr);
        n.onGroupTxEnded("A", nullptr);
    });
    settle();
    EXPECT_EQ(subscriber.count("onGroupTxStarted"), 1u);
    EXPECT_EQ(subscriber.count("onGroupTxEnded"), 1u);
}

TEST_F(EngineGroupsTest, EventsOfADeletedGroupAreDroppedExceptReports) {
    startEngine();
    createGroup("A");
    // The pointer is fetched before the deletion and stays usable after it, because the factory
    // holds its own reference to the double.
    GroupDouble *a = groups.find("A");
    engine->deleteGroup("A");
    settle();
    subscriber.clear();
    // Late notifications of a group that is gone. The first five describe live state and must be
    // dropped; the six timeline, health and stats reports must still arrive, in the order raised.
    a->raise([](IGroupNotifications &n) {
        n.onGroupJoined("A", nullptr);
        n.onGroupRxStarted("A", nullptr);
        n.onGroupMembershipCountChanged("A", 3, nullptr);
        n.onGroupRxVolumeChanged("A", 1, 2, nullptr);
        n.onGroupRxSpeakersChanged("A", "{}", nullptr);
        n.onGroupTimelineEventStarted("A", "{\"e\":1}", nullptr);
        n.onGroupTimelineEventUpdated("A", "{}", nullptr);
        n.onGroupTimelineEventEnded("A", "{}", nullptr);
        n.onGroupTimelineGroomed("A", "{}", nullptr);
        n.onGroupHealthReport("A", "{}", nullptr);
        n.onGroupStatsReport("A", "{}", "x");
    });
    settle();
    EXPECT_EQ(subscriber.names(),
              (std::vector<std::string>{"onGroupTimelineEventStarted A", "onGroupTimelineEventUpdated A",
                                        "onGroupTimelineEventEnded A", "onGroupTimelineGroomed A",
                                        "onGroupHealthReport A", "onGroupStatsReport A"}));
    EXPECT_EQ(subscriber.events()[0].json, "{\"e\":1}");
    // The null extra given with this event is expected as empty text, while the stats report below
    // keeps its "x".
    EXPECT_EQ(subscriber.events()[0].extra, "");
    EXPECT_EQ(subscriber.events()[5].extra, "x");
}

// A deleted group's item is removed from the presence groups it has an affinity with, or from all
// of them when it names none.
TEST_F(EngineGroupsTest, PresenceGroupsLoseTheItemOfADeletedGroup) {
    startEngine();
    createGroup("P1", 2);
    createGroup("P2", 2);
    // The affinity is written "p2" and the group's id is "P2", so the match must ignore case.
    engine->createGroup(R"({"id":"A","type":1,"txAudio":{"encoder":1},"presenceGroupAffinities":["p2"]})");
    createGroup("B");
    // Cleared after the creations so that the counts below cover the deletions alone.
    journal->clear();
    engine->deleteGroup("A");
    engine->deleteGroup("B");
    settle();
    EXPECT_EQ(journal->count("P1.removePresenceGroupItem A"), 0u);
    EXPECT_EQ(journal->count("P2.removePresenceGroupItem A"), 1u);
    // "B" has no affinities, so both presence groups lose its item; "A" is removed from P2 only.
    EXPECT_EQ(journal->count("P1.removePresenceGroupItem B"), 1u);
    EXPECT_EQ(journal->count("P2.removePresenceGroupItem B"), 1u);
}

// Covers the bulk tasks called directly on the main queue, without the queueing of
// leaveAllGroups() and deleteAllGroups().
TEST_F(EngineGroupsTest, BulkTasksLeaveThenDeleteEveryGroup) {
    startEngine();
    createGroup("A");
    createGroup("B");
    engine->joinGroup("A");
    settle();
    subscriber.clear();
    onMain([this] {
        engine->leaveAllGroupsNow();
        engine->deleteAllGroupsForStop();
    });
    settle();
    // Only "A" was joined, so one leave is reported for two groups, and the deletion that follows
    // does not report it a second time.
    EXPECT_EQ(subscriber.count("onGroupLeft"), 1u);
    EXPECT_EQ(subscriber.count("onGroupDeleted"), 2u);
    onMain([this] { EXPECT_EQ(engine->groupCount(), 0u); });
    subscriber.clear();
    // With no groups left the task must do nothing and raise no events.
    onMain([this] { engine->deleteAllGroupsForStop(); });
    settle();
    EXPECT_TRUE(subscriber.events().empty());
}

TEST_F(EngineGroupsTest, DeletionSavesTheGroupsTimeline) {
    policy.json["timelines"] = {{"enabled", true}};
    // Shared between the test and the manager, so what the manager was given can still be read
    // here although the engine owns the manager.
    auto given = std::make_shared<RecordingTimelineManager::Given>();
    // The hook has to be in place before startEngine(), which is when the engine obtains its
    // timeline manager.
    prepareFactories = [this, given](EngineFactories &factories) {
        factories.makeTimelineManager = [this, given] {
            return std::make_unique<RecordingTimelineManager>(journal, given);
        };
    };
    startEngine();
    // The cast yields the address of the engine's notifier interface, the pointer the manager
    // should have been handed.
    EXPECT_EQ(given->notifier, static_cast<IGroupTimelineEventNotifier *>(engine.get()));
    createGroup("A");
    engine->deleteGroup("A");
    settle();
    EXPECT_EQ(journal->count("timeline.saveGroupTimeline A"), 1u);
}

// Bulk work must not hold the main queue until it is done, yet the deletions must still wait for
// all the leaves asked for before them.
TEST_F(EngineGroupsTest, BulkLeaveAndDeleteLetOtherTasksInAndKeepTheirOrder) {
    // Slow groups: all of them together take far longer than one slice.
    groups.prepare = [](GroupDouble &group) {
        // Each leave blocks for 5 ms, so 40 of them take at least 200 ms.
        group.onLeave = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    };
    startEngine();
    constexpr size_t kGroups = 40;
    for (size_t i = 0; i < kGroups; ++i) createGroup("G" + std::to_string(i));
    journal->clear();
    engine->leaveAllGroups();
    engine->deleteAllGroups();
    size_t countSeenBetween = 0;
    // This task is queued while the bulk work is under way. It must see all 40 groups, which means
    // it got in before the first deletion and not after the whole run.
    onMain([&] { countSeenBetween = engine->groupCount(); });
    engine->waitForBulkGroupWork();
    EXPECT_EQ(countSeenBetween, kGroups);
    onMain([&] { EXPECT_EQ(engine->groupCount(), 0u); });

    // Every leave of "leaveAllGroups" comes before the first one of the
    // deletions, and each group is left once by each.
    const std::vector<std::string> calls = journal->calls();
    size_t lastReportedLeave = 0;
    // Starts past the end so that the first match becomes the minimum. With no match the order
    // check would pass by itself, which is why the number of deletions is checked too.
    size_t firstDeletionLeave = calls.size();
    size_t reported = 0;
    size_t deletions = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].find(".leave(report)") != std::string::npos) {
            // The journal tells the two kinds apart by their ending: "G0.leave(report)" comes from
            // the bulk leave, and "G0.leave" from a deletion.
            lastReportedLeave = i;
            ++reported;
        } else if (calls[i].size() > 6 && calls[i].compare(calls[i].size() - 6, 6, ".leave") == 0) {
            firstDeletionLeave = std::min(firstDeletionLeave, i);
            ++deletions;
        }
    }
    EXPECT_EQ(reported, kGroups);
    EXPECT_EQ(deletions, kGroups);
    EXPECT_LT(lastReportedLeave, firstDeletionLeave);
    EXPECT_EQ(subscriber.count("onGroupDeleted"), kGroups);
}

}  // namespace
