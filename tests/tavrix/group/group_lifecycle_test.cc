/*
 * Drives groups inside a running engine through creation, reconfiguration, housekeeping and
 * deletion, and checks the status codes, events, log lines and group state that follow. A test
 * hands JSON to the engine, lets the engine's queue settle, and then reads the result; group state
 * is mostly read through onMain, which has finished by the time it returns, since locals the
 * lambda fills are used on the next line. Tests that lend a group a local clock or task queue must
 * take it back before that local goes out of scope, because the group outlives the test body.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/task_executor.h"
#include "shared/transformer.h"
#include "support/audio_device_doubles.h"
#include "support/manual_clock.h"
#include "support/real_group_fixture.h"
#include "support/scoped_env.h"
#include "tavrix/codecs/audio_entity.h"

namespace {

class GroupLifecycleTest : public RealGroupFixture {};

// One refused creation. The name serves as both group id and trace label, and the status is the
// one expected in the groupCreationDetail event.
struct RefusedConfiguration {
    const char *name;
    // Merged over the default audio group JSON at the top level only: a key given here replaces
    // that key's whole value.
    nlohmann::json changes;
    int32_t status;
    const char *logLine;
    // A line that must not be logged, or null when there is nothing to rule out.
    const char *absentLine;
};

TEST_F(GroupLifecycleTest, ConfigureRefusesBadTransportIdAndPasswordsWithTheirCodes) {
    // The first row is wrong in two ways, transport id and password, so getting -11 without the
    // password line proves which check runs first. "ABC" has an odd number of digits and cannot
    // form whole bytes; "ZZ" has an even length but no hex digits.
    const std::vector<RefusedConfiguration> cases = {
        // The transport check comes before any cipher is made.
        {"emptyTransportId", {{"appTransport", {{"enabled", true}, {"id", ""}}}, {"cryptoPassword", "ABC"}}, -11,
         "configure: app transport id '' is not valid", "crypto password invalid"},
        {"oddPassword", {{"cryptoPassword", "ABC"}}, -6, "crypto password invalid", nullptr},
        {"nonHexPassword", {{"cryptoPassword", "ZZ"}}, -6, "crypto password invalid", nullptr},
    };
    for (const RefusedConfiguration &c : cases) {
        SCOPED_TRACE(c.name);
        // Both password rows expect the same log line, so without this the second could pass on
        // the line left by the first.
        logger.clear();
        nlohmann::json json = audioGroupJson(c.name);
        json.update(c.changes);
        create(json);
        EXPECT_EQ(probe(c.name), nullptr);
        EXPECT_EQ(lastStatus(c.name, "groupCreationDetail"), c.status);
        EXPECT_FALSE(logger.linesContaining(c.logLine).empty());
        if (c.absentLine != nullptr) {
            EXPECT_TRUE(logger.linesContaining(c.absentLine).empty());
        }
    }
}

TEST_F(GroupLifecycleTest, FramingBelowTenOrNotAMultipleOfTenBecomesTen) {
    // A value that does not fit is not rounded to a neighbour: 25 is above ten but becomes 10, not
    // 20 or 30. 40 and 60 are multiples of ten and stay.
    const std::vector<std::pair<int, int>> cases = {{25, 10}, {40, 40}, {5, 10}, {60, 60}};
    for (const auto &[given, expected] : cases) {
        const std::string id = "f" + std::to_string(given);
        nlohmann::json json = audioGroupJson(id);
        json["txAudio"]["framingMs"] = given;
        create(json);
        GroupProbe *group = probe(id);
        ASSERT_NE(group, nullptr) << given;
        int32_t framing = 0;
        onMain([&] { framing = group->configuration().txAudio.framingMs; });
        EXPECT_EQ(framing, expected) << given;
    }
}

// Two groups that share nothing but their password and the pool flag must be able to read each
// other: their pools match byte for byte, and what one encrypts the other decrypts.
TEST_F(GroupLifecycleTest, SamePasswordWithPoolGivesPeersTheSameCipher) {
    for (const char *id : {"a", "b"}) {
        nlohmann::json json = audioGroupJson(id);
        json["cryptoPassword"] = "0123456789ABCDEF";
        json["lbCrypto"] = true;
        create(json);
    }
    GroupProbe *a = probe("a");
    GroupProbe *b = probe("b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    onMain([&] {
        ASSERT_NE(a->encryptor(), nullptr);
        ASSERT_NE(b->decryptor(), nullptr);
        EXPECT_GE(a->ivPoolLength(), 8192u);
        EXPECT_LE(a->ivPoolLength(), 9212u);
        // Has to stop the lambda on a mismatch, because the memcmp below reads a's length from
        // both pools.
        ASSERT_EQ(a->ivPoolLength(), b->ivPoolLength());
        EXPECT_EQ(std::memcmp(a->ivPool(), b->ivPool(), a->ivPoolLength()), 0);

        const std::vector<uint8_t> plain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
        // The transform is told no output capacity, so the buffer must be big enough beforehand.
        // The 17 plain bytes are not a multiple of 16, and the 32 spare bytes leave room for a
        // result longer than the input.
        std::vector<uint8_t> wire(plain.size() + 32);
        size_t wireLength = 0;
        ASSERT_TRUE(a->encryptor()->transform(plain.data(), plain.size(), 0, wire.data(), wireLength));
        std::vector<uint8_t> back(wireLength);
        size_t backLength = 0;
        ASSERT_TRUE(b->decryptor()->transform(wire.data(), wireLength, 0, back.data(), backLength));
        // Vector equality compares sizes too, so the buffer is cut from the wire length to the
        // decrypted length first.
        back.resize(backLength);
        EXPECT_EQ(back, plain);
    });
}

TEST_F(GroupLifecycleTest, EmptyPasswordWithPoolFlagMakesNoCipher) {
    nlohmann::json json = audioGroupJson("plain");
    // The flag alone sets nothing up: without a password the group has neither transform nor pool.
    json["lbCrypto"] = true;
    create(json);
    GroupProbe *group = probe("plain");
    ASSERT_NE(group, nullptr);
    onMain([&] {
        EXPECT_EQ(group->encryptor(), nullptr);
        EXPECT_EQ(group->decryptor(), nullptr);
        EXPECT_EQ(group->ivPool(), nullptr);
    });
}

TEST_F(GroupLifecycleTest, DropAllIncomingFollowsTheEnvironment) {
    const std::vector<std::pair<const char *, bool>> cases = {{"yes", true}, {"no", false}, {nullptr, false}};
    int index = 0;
    for (const auto &[value, expected] : cases) {
        // Declared before the group is created and alive until the end of the pass, so the value
        // is in force while the group is being set up.
        ScopedEnv env("TAVRIX_GROUP_DROP_ALL_INCOMING", value);
        logger.clear();
        // Groups of earlier passes still exist in the engine, so each pass needs an id of its own.
        const std::string id = "d" + std::to_string(index++);
        create(audioGroupJson(id));
        GroupProbe *group = probe(id);
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->dropsAllIncoming(), expected) << id;
        EXPECT_EQ(logger.linesContaining("all incoming packets will be dropped").empty(), !expected) << id;
    }
}

// The two sides are treated differently: a missing input device costs only a log line and the
// group exists, while a missing output device refuses the whole group.
TEST_F(GroupLifecycleTest, MissingMicrophoneIsLoggedButMissingSpeakerFailsCreation) {
    nlohmann::json noMicrophone = audioGroupJson("mic");
    noMicrophone["audio"] = {{"enabled", true}, {"inputId", 7}, {"outputId", -1}};
    create(noMicrophone);
    EXPECT_NE(probe("mic"), nullptr);
    EXPECT_FALSE(logger.linesContaining("configure: cannot create an input instance for device 7").empty());

    nlohmann::json noSpeaker = audioGroupJson("spk");
    noSpeaker["audio"] = {{"enabled", true}, {"inputId", -1}, {"outputId", 9}};
    create(noSpeaker);
    EXPECT_EQ(probe("spk"), nullptr);
    // The same missing speaker gives -5 on reconfiguration, where -8 means that audio is not
    // enabled. A code has to be read together with the event that carries it.
    EXPECT_EQ(lastStatus("spk", "groupCreationDetail"), -8);
    EXPECT_FALSE(logger.linesContaining("configure: cannot create an output instance for device 9").empty());
}

TEST_F(GroupLifecycleTest, ReconfigureRefusalsLeaveTheGroupAsItWas) {
    nlohmann::json audio = audioGroupJson("au");
    // Audio is enabled but both ids are -1, so the group starts without a device. That gives the
    // later checks a known state to compare with.
    audio["audio"] = {{"enabled", true}, {"inputId", -1}, {"outputId", -1}};
    create(audio);
    create(audioGroupJson("off"));
    create(presenceGroupJson("pr"));
    ASSERT_NE(probe("au"), nullptr);

    struct Case {
        const char *id;
        nlohmann::json audio;
        int32_t status;
        const char *line;
    };
    // Each row meets a different refusal: a presence group, an audio group without audio enabled,
    // and an enabled group asked for an output that does not exist.
    const std::vector<Case> cases = {
        {"pr", {{"inputId", -1}, {"outputId", 0}}, -9, "reconfigure: cannot change audio device for a non-audio group"},
        {"off", {{"inputId", -1}, {"outputId", 0}}, -8, "reconfigure: cannot change audio device due to audio enablement"},
        {"au", {{"inputId", -1}, {"outputId", 9}}, -5, "reconfigure: cannot create an output instance for device 9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        // The presence group is sent audio group JSON as well and is still refused with -9, so the
        // answer depends on the group that exists and not on the JSON.
        nlohmann::json json = audioGroupJson(c.id);
        json["audio"] = c.audio;
        engine->reconfigureGroup(c.id, json.dump().c_str());
        settle();
        EXPECT_EQ(lastStatus(c.id, "groupReconfigurationDetail"), c.status);
        EXPECT_FALSE(logger.linesContaining(c.line).empty());
    }
    GroupProbe *group = probe("au");
    // The refused output id 9 must not have been written into the configuration.
    onMain([&] { EXPECT_EQ(group->configuration().audio.outputId, -1); });

    // The microphone cannot change under a transmission.
    onMain([&] { group->transmitting_ = true; });
    nlohmann::json microphone = audioGroupJson("au");
    microphone["audio"] = {{"inputId", 0}, {"outputId", -1}};
    engine->reconfigureGroup("au", microphone.dump().c_str());
    settle();
    EXPECT_EQ(lastStatus("au", "groupReconfigurationDetail"), -7);
    EXPECT_FALSE(logger.linesContaining("reconfigure: cannot change input device while transmitting").empty());
    onMain([&] {
        group->transmitting_ = false;
        EXPECT_EQ(group->microphone(), nullptr);
    });

    // Asking for the devices the group already has is accepted with status 1, which also shows
    // that the earlier refusals did not leave it stuck.
    nlohmann::json unchanged = audioGroupJson("au");
    unchanged["audio"] = {{"inputId", -1}, {"outputId", -1}};
    engine->reconfigureGroup("au", unchanged.dump().c_str());
    settle();
    EXPECT_EQ(lastStatus("au", "groupReconfigurationDetail"), 1);
}

TEST_F(GroupLifecycleTest, HousekeepingForgetsExpiredPresenceNodesOnce) {
    create(presenceGroupJson("p"));
    GroupProbe *group = probe("p");
    ASSERT_NE(group, nullptr);
    ManualClock groupClock;
    onMain([&] {
        // The group speaks for this node: its descriptor carries the engine's identity.
        EXPECT_EQ(group->presenceDescriptor_.identity.nodeId, policy.nodeId());
        // The clock goes in before the time is read, so the expiry times below are on the same
        // clock the housekeeping uses. It never advances, which is why the log shows exactly
        // diff=-5: expiry (now - 5) minus now.
        group->setClock(&groupClock);
        const uint64_t now = group->nowMs();
        group->knownPresenceNodes_["gone"] = {R"({"identity":{"nodeId":"gone"}})", now - 5};
        group->knownPresenceNodes_["alive"] = {"{}", now + 1000};
        // The group's own node never expires from its own list.
        group->knownPresenceNodes_[group->presenceDescriptor_.identity.nodeId] = {"{}", now - 5};
    });
    housekeepGroups();
    // The second pass must find nothing left to report: the event and the log line are expected
    // exactly once.
    housekeepGroups();

    // The event carries the JSON stored with the node, unchanged.
    EXPECT_EQ(jsonOf("onGroupNodeUndiscovered", "p"),
              std::vector<std::string>{R"({"identity":{"nodeId":"gone"}})"});
    EXPECT_EQ(logger.count("node 'gone' has disappeared (diff=-5)"), 1u);
    onMain([&] {
        EXPECT_EQ(group->knownPresenceNodes_.count("gone"), 0u);
        // Left are "alive" and the group's own node, although the latter's time had passed as
        // well.
        EXPECT_EQ(group->knownPresenceNodes_.size(), 2u);
        group->setClock(nullptr);
    });
}

TEST_F(GroupLifecycleTest, HousekeepingFailsOverOnceTheDeadlineHasPassed) {
    logger.setRecordEverything(true);
    create(audioGroupJson("r"));
    GroupProbe *group = probe("r");
    ASSERT_NE(group, nullptr);
    ManualClock groupClock;
    onMain([&] {
        group->setClock(&groupClock);
        // The deadline is 1 ms ahead, so the first pass does nothing. After the clock moves by 1
        // ms the time equals the deadline, and that is already enough to fail over.
        group->multicastFailoverDeadlineMs_ = group->nowMs() + 1;
    });
    housekeepGroups();
    EXPECT_TRUE(logger.linesContaining("r failing over to multicast operation").empty());
    groupClock.advanceMs(1);
    housekeepGroups();
    housekeepGroups();
    EXPECT_EQ(logger.linesContaining("r failing over to multicast operation").size(), 1u);
    onMain([&] {
        // Zero means that no failover is pending. The reset is what keeps the third pass from
        // failing over a second time.
        EXPECT_EQ(group->multicastFailoverDeadlineMs_, 0u);
        group->setClock(nullptr);
    });
}

// A posted task holds a reference to its group. It must come back whether the task is refused,
// dropped or run, or the group's count would never return to where it started.
TEST_F(GroupLifecycleTest, RefusedOrDiscardedTasksGiveTheirReferenceBack) {
    create(audioGroupJson("t"));
    GroupProbe *group = probe("t");
    ASSERT_NE(group, nullptr);
    int32_t before = 0;
    onMain([&] { before = group->getRefCount(); });

    TaskExecutor stopped;  // never started: refuses every task
    TaskExecutor closed;   // running, but drops what it is given
    closed.start(ThreadClass::normal);
    closed.setAcceptingTasks(false);
    bool ran = false;
    onMain([&] {
        group->setTaskQueue(&stopped);
        EXPECT_FALSE(group->postTask("probe", [&] { ran = true; }));
        group->setTaskQueue(&closed);
        group->postTask("probe", [&] { ran = true; });
        // The engine's own queue goes back in before the two local executors are destroyed, and so
        // that the last task has somewhere to run.
        group->setTaskQueue(&engine->engineMainQ());
        // Checked before the good task is posted, since that one may rightly hold a reference
        // until it has run.
        EXPECT_EQ(group->getRefCount(), before);
        EXPECT_TRUE(group->postTask("probe", [&] { ran = true; }));
    });
    // Lets the accepted task run first: it writes to a local of this test and gives its reference
    // back only afterwards.
    settle();
    closed.stop();
    EXPECT_TRUE(ran);
    onMain([&] { EXPECT_EQ(group->getRefCount(), before); });
}

TEST_F(GroupLifecycleTest, AudioEntityEventsAreLoggedOnTheMainQueue) {
    create(audioGroupJson("e"));
    GroupProbe *group = probe("e");
    ASSERT_NE(group, nullptr);
    const std::vector<std::pair<int32_t, const char *>> cases = {
        {IAudioEntityNotification::neNone, "onAudioEntityNotification: neNone"},
        {IAudioEntityNotification::neStartFailed,
         "onAudioEntityNotification: neStartFailed - cannot subscribe to audio uri"},
        {IAudioEntityNotification::neStarted, "onAudioEntityNotification: neStarted"},
        {IAudioEntityNotification::neStopped, "onAudioEntityNotification: neStopped"},
        {IAudioEntityNotification::nePlaybackCompleted, "onAudioEntityNotification: nePlaybackCompleted"},
    };
    logger.setRecordEverything(true);
    for (const auto &[event, line] : cases) {
        // Raised from the test's thread with no entity. The line is written later from the group's
        // queue, so it can be looked for only after settling.
        group->onAudioEntityNotification(nullptr, event);
        settle();
        EXPECT_EQ(logger.count(line), 1u) << line;
    }
}

// Registry ids with the policy below: the two named inputs take 1 and 2, the
// built-in output 3.
constexpr int32_t kFirstInput = 1;
constexpr int32_t kSecondInput = 2;
constexpr int32_t kBuiltInOutput = 3;

class GroupAudioDevicesTest : public RealGroupFixture {
protected:
    void beforeStart() override {
        // Must be in the policy before the engine starts. The order of the inputs matters, because
        // the ids expected above follow it.
        policy.json["namedAudioDevices"] = {
            {"inputs", {{{"name", "mic1"}, {"id", "hw1"}}, {{"name", "mic2"}, {"id", "hw2"}}}}};
        extraFactories = [this](EngineFactories &factories) { makers.install(factories); };
    }
    // The engine gives its devices back in TearDown, before the makers go.
    AudioDeviceMakers makers;
};

// Follows the devices through a group's life: opened on creation, microphone swapped and speaker
// dropped on reconfiguration, all given back on deletion.
TEST_F(GroupAudioDevicesTest, DevicesAreHeldWhileConfiguredAndGivenBackOnChangeAndDeletion) {
    nlohmann::json json = audioGroupJson("dev");
    json["audio"] = {{"enabled", true}, {"inputId", kFirstInput}, {"outputId", kBuiltInOutput}};
    create(json);
    GroupProbe *group = probe("dev");
    ASSERT_NE(group, nullptr);
    onMain([&] {
        ASSERT_NE(group->microphone(), nullptr);
        ASSERT_NE(group->speaker(), nullptr);
        EXPECT_EQ(group->microphone()->getDeviceId(), kFirstInput);
    });
    EXPECT_EQ(engine->openAudioInputKeys().size(), 1u);
    EXPECT_EQ(engine->openAudioOutputKeys().size(), 1u);

    nlohmann::json change = audioGroupJson("dev");
    // Output id -1 asks for no speaker, so this one change covers both swapping a device and
    // letting one go.
    change["audio"] = {{"inputId", kSecondInput}, {"outputId", -1}};
    engine->reconfigureGroup("dev", change.dump().c_str());
    settle();
    EXPECT_EQ(lastStatus("dev", "groupReconfigurationDetail"), 1);
    onMain([&] { EXPECT_EQ(group->microphone()->getDeviceId(), kSecondInput); });
    ASSERT_EQ(engine->openAudioInputKeys().size(), 1u);
    // The device id sits above the low 16 bits of the key, so for input 2 the key lies between
    // 0x20000 and 0x2FFFF and the shift gives 2.
    EXPECT_EQ(engine->openAudioInputKeys()[0] >> 16, static_cast<uint64_t>(kSecondInput));

    engine->deleteGroup("dev");
    settle();
    EXPECT_TRUE(engine->openAudioInputKeys().empty());
    EXPECT_TRUE(engine->openAudioOutputKeys().empty());
    // A count of 1 means that neither group nor engine still holds the device. This covers the
    // microphone released by the change as well as the one released by the deletion.
    for (MicrophoneDouble *microphone : makers.microphones) EXPECT_EQ(microphone->getRefCount(), 1);
    for (SpeakerDouble *speaker : makers.speakers) EXPECT_EQ(speaker->getRefCount(), 1);
}

} // namespace
