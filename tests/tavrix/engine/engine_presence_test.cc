/*
 * Checks what an Engine passes on to its groups, relay links, discovery manager and audio devices:
 * presence items and descriptors, platform changes, adverts, the mission id and drained
 * processors. A typical test calls the Engine, waits with settle(), and then reads the doubles
 * through onMain or looks for lines in the journal and the log. Group doubles are given their
 * joined, connected and muted state directly, and refresh() then makes the Engine build the
 * presence item anew. Audio refresh events and pooled buffers are covered too, and a second
 * fixture opens counting devices to test recapture.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/zuvanpoint_cluster_compare.h"
#include "media/referenced_buffer.h"
#include "support/audio_device_doubles.h"
#include "support/engine_group_fixture.h"
#include "support/recording_discovery_manager.h"
#include "tavrix/capi/global_vars.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/engine/i_engine_notifications.h"

namespace {

// A relay link that keeps the connectivity notices it was given.
class ConnectivityLeafDouble : public LeafDouble {
public:
    using LeafDouble::LeafDouble;
    // Takes no lock, so the tests read the notices inside onMain.
    void onNetworkConnectivityChanged(bool connected) override { notices.push_back(connected); }
    std::vector<bool> notices;  // engineMainQ
};

class RecordingEngineNotifications : public IEngineNotifications {
public:
// Expanded once for each entry of the notification list, which gives every listed method an
// override that stores "name json". The slot and kind arguments are not used here.
#define TAVRIX_RECORD_ENGINE_EVENT(name, slot, kind)                                                                   \
    void name(const char *json) override {                                                                             \
        std::lock_guard<std::mutex> lock(mutex);                                                                       \
        events.push_back(std::string(#name) + " " + (json != nullptr ? json : "<null>"));                              \
    }
    TAVRIX_ENGINE_NOTIFICATIONS(TAVRIX_RECORD_ENGINE_EVENT)
#undef TAVRIX_RECORD_ENGINE_EVENT
    std::mutex mutex;
    // Guarded by mutex, which a reader has to take as well.
    std::vector<std::string> events;
};

class EnginePresenceTest : public EngineGroupFixture {
protected:
    // The makers have to be in place before startEngine(), and the subscriber is set afterwards
    // because it needs the engine.
    void SetUp() override {
        // The network-online flag lives in the library record.
        ASSERT_TRUE(LibraryFrame::instance().ensureSetUp());
        EngineGroupFixture::SetUp();
        sameCluster = &ConfigurationObjects::sameZuvanpointCluster;
        prepareFactories = [this](EngineFactories &factories) {
            factories.makeGroup = presenceGroups.maker();
            factories.makeDiscoveryManager = [this]() -> IDiscoveryManager * {
                discovery = new RecordingDiscoveryManager(journal);
                discovery->addRef();  // looked at after the Engine let go
                return discovery;
            };
            factories.makeLeaf = [this](ILeafNotifications *target, void *context, const std::string &deviceId,
                                        const std::string &nodeId) -> std::unique_ptr<Leaf> {
                auto leaf = std::make_unique<ConnectivityLeafDouble>(target, context, deviceId, nodeId);
                leaf->sameCluster = sameCluster;
                // The Engine receives ownership through the returned pointer, so these raw
                // pointers are good while it keeps the link.
                links.push_back(leaf.get());
                connectivityLinks.push_back(leaf.get());
                return leaf;
            };
        };
        startEngine();
        engine->setEngineNotificationSubscriber(&engineEvents);
    }
    // The base goes first so that the Engine is done with the discovery manager before the test
    // drops its own reference. The online flag belongs to the process, so it is set back for tests
    // that run after one that went offline.
    void TearDown() override {
        EngineGroupFixture::TearDown();
        if (discovery != nullptr) discovery->release();
        if (GlobalVars *globals = LibraryFrame::instance().globals()) globals->networkSystemOnline = true;
    }

    // Waits for the work to finish, so the next line of a test can count on the group being there.
    void create(const nlohmann::json &config) {
        engine->createGroup(config.dump().c_str());
        settle();
    }
    void createAudio(const std::string &id, const std::string &alias = "",
                     const std::vector<std::string> &affinities = {}) {
        nlohmann::json config = {{"id", id}, {"type", 1}, {"txAudio", {{"encoder", 1}}}, {"alias", alias}};
        // The key is left out when there are no affinities, and the group's item then goes to
        // every presence group.
        if (!affinities.empty()) config["presenceGroupAffinities"] = affinities;
        create(config);
    }
    // Joins the group's double directly (joined and connected) and asks for
    // its presence refresh, as a group does on a change.
    void markJoinedAndConnected(const std::string &id) {
        // Sets flags on the double; a refresh() has to follow before presence items show them.
        onMain([&] {
            presenceGroups.find(id)->joined = true;
            presenceGroups.find(id)->connected = true;
        });
    }
    void refresh(const std::string &id) {
        engine->updatePresenceForGroup(id);
        settle();
    }
    // The item presence group P holds for group id, or null.
    std::unique_ptr<ConfigurationObjects::PresenceDescriptorGroupItem> itemAt(const std::string &p,
                                                                               const std::string &id) {
        // Copies the item while holding the lock, so the test can look at it afterwards without
        // racing the Engine. The presence group p must exist, because the lookup result is used
        // without a null check.
        std::unique_ptr<ConfigurationObjects::PresenceDescriptorGroupItem> out;
        onMain([&] {
            PresenceGroupDouble *group = presenceGroups.find(p);
            std::lock_guard<std::mutex> lock(group->presenceMutex);
            auto it = group->presenceItems.find(id);
            if (it != group->presenceItems.end())
                out = std::make_unique<ConfigurationObjects::PresenceDescriptorGroupItem>(it->second);
        });
        return out;
    }
    // One entry for each descriptor the group received, in order, holding the send-now flag of
    // that update. The size therefore tells how many arrived. The group must exist.
    std::vector<bool> sendNowFlagsOf(const std::string &id) {
        std::vector<bool> flags;
        onMain([&] {
            PresenceGroupDouble *group = presenceGroups.find(id);
            std::lock_guard<std::mutex> lock(group->presenceMutex);
            for (const auto &entry : group->descriptors) flags.push_back(entry.second);
        });
        return flags;
    }
    // Relies on SetUp having made the library record, since globals() is dereferenced directly.
    bool networkOnline() { return LibraryFrame::instance().globals()->networkSystemOnline.load(); }

    PresenceGroupDoubleFactory presenceGroups{journal};
    RecordingDiscoveryManager *discovery = nullptr;
    std::vector<ConnectivityLeafDouble *> connectivityLinks;
    RecordingEngineNotifications engineEvents;
};

// The status is a set of bits: joined is 1, connected is 2 and muted is 4. Joined and connected
// give 3, and muting either direction gives 3 + 4 = 7.
TEST_F(EnginePresenceTest, MutingAJoinedConnectedAudioGroupSetsTheMutedBitInEveryPresenceGroup) {
    create({{"id", "P1"}, {"type", 2}});
    create({{"id", "P2"}, {"type", 2}});
    createAudio("A", "alpha");
    markJoinedAndConnected("A");
    struct Step {
        bool rxMuted;
        bool txMuted;
        uint16_t status;
    };
    // The middle step unmutes, which shows that the bit is cleared again and not just added.
    for (const Step &step : std::vector<Step>{{true, false, 7}, {false, false, 3}, {false, true, 7}}) {
        onMain([&] {
            presenceGroups.find("A")->rxMuted = step.rxMuted;
            presenceGroups.find("A")->txMuted = step.txMuted;
        });
        refresh("A");
        for (const std::string p : {"P1", "P2"}) {
            auto item = itemAt(p, "A");
            ASSERT_NE(item, nullptr) << p;
            EXPECT_EQ(item->status, step.status) << p;
            EXPECT_EQ(item->alias, "alpha");
        }
    }
}

TEST_F(EnginePresenceTest, OtherGroupTypesCarryNoAliasAndNeverTheMutedBit) {
    create({{"id", "P"}, {"type", 2}});
    create({{"id", "R"}, {"type", 3}, {"alias", "raw-alias"}});
    onMain([&] {
        GroupDouble *raw = presenceGroups.find("R");
        // The double carries the alias as well as the configuration, so an empty alias in the item
        // comes from the group's type and not from a missing value.
        raw->groupAlias = "raw-alias";
        raw->rxMuted = true;
        raw->txMuted = true;
        raw->joined = true;
    });
    refresh("R");
    refresh("P");
    auto rawItem = itemAt("P", "R");
    ASSERT_NE(rawItem, nullptr);
    EXPECT_EQ(rawItem->alias, "");
    // Joined alone is 1; connected was not set, and the two mute flags add nothing for this type.
    EXPECT_EQ(rawItem->status, 1);
    // A presence group describes itself like any other group.
    auto selfItem = itemAt("P", "P");
    ASSERT_NE(selfItem, nullptr);
    // P was never marked as joined, so no bit is set.
    EXPECT_EQ(selfItem->status, 0);
}

TEST_F(EnginePresenceTest, AffinityDecidesWhichPresenceGroupsStoreTheItem) {
    create({{"id", "P1"}, {"type", 2}});
    create({{"id", "P2"}, {"type", 2}});
    createAudio("A", "", {"p1"});  // letter case is not compared
    // Names no affinity, so both presence groups store it.
    createAudio("B");
    refresh("A");
    refresh("B");
    EXPECT_NE(itemAt("P1", "A"), nullptr);
    EXPECT_EQ(itemAt("P2", "A"), nullptr);
    EXPECT_NE(itemAt("P1", "B"), nullptr);
    EXPECT_NE(itemAt("P2", "B"), nullptr);
    // An unknown group changes nothing.
    refresh("nobody");
    EXPECT_EQ(itemAt("P1", "nobody"), nullptr);
}

// Presence items stay right across many creations and deletions, presence
// groups among them.
TEST_F(EnginePresenceTest, PresenceItemsFollowManyCreationsAndDeletions) {
    create({{"id", "P1"}, {"type", 2}});
    create({{"id", "P2"}, {"type", 2}});
    const int count = 24;
    auto name = [](int i) { return "A" + std::to_string(i); };
    // True for 8 of the 24 groups (0, 3, 6 and so on to 21). Those appear in P1 alone, the other
    // 16 in both presence groups.
    auto onlyP1 = [](int i) { return i % 3 == 0; };
    for (int i = 0; i < count; ++i) {
        createAudio(name(i), "", onlyP1(i) ? std::vector<std::string>{"p1"} : std::vector<std::string>{});
    }
    for (int i = 0; i < count; ++i) {
        EXPECT_NE(itemAt("P1", name(i)), nullptr) << name(i);
        EXPECT_EQ(itemAt("P2", name(i)) != nullptr, !onlyP1(i)) << name(i);
    }

    engine->deleteGroup("P2");
    settle();
    // The remaining presence group is told to drop the item of the deleted one.
    EXPECT_EQ(journal->count("P1.removePresenceGroupItem P2"), 1u);
    // Deletes the 12 groups with even numbers, a mix of those tied to P1 and those without
    // affinity.
    for (int i = 0; i < count; i += 2) engine->deleteGroup(name(i).c_str());
    settle();
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(journal->count("P1.removePresenceGroupItem " + name(i)), i % 2 == 0 ? 1u : 0u) << name(i);
        // P2 was deleted before any of the audio groups, so none of their removals may reach it.
        EXPECT_EQ(journal->count("P2.removePresenceGroupItem " + name(i)), 0u) << name(i);
    }

    // A presence group made afterwards takes part like the first ones; the
    // deleted one takes no further part.
    create({{"id", "P3"}, {"type", 2}});
    createAudio("B");
    EXPECT_NE(itemAt("P1", "B"), nullptr);
    EXPECT_NE(itemAt("P3", "B"), nullptr);
    EXPECT_NE(itemAt("P1", "P3"), nullptr);
    // 1 + 24 - 8 = 17: one update for P2 itself and one for each audio group not tied to P1. P3
    // and B were made after P2 had gone and must not raise the number.
    EXPECT_EQ(journal->count("P2.updatePresenceGroupItem"), static_cast<size_t>(1 + count - count / 3));
    // This update names a deleted group and must land nowhere. The empty id after it addresses the
    // presence groups that exist, so P1 and P3 end up with exactly one entry each.
    engine->updatePresenceDescriptor("P2", R"({"comment":"gone"})", true);
    engine->updatePresenceDescriptor("", R"({"comment":"here"})", true);
    settle();
    EXPECT_EQ(sendNowFlagsOf("P1"), std::vector<bool>{true});
    EXPECT_EQ(sendNowFlagsOf("P3"), std::vector<bool>{true});
    EXPECT_EQ(journal->count("P2.updatePresenceDescriptor"), 0u);
}

// An empty id means all presence groups. Any other id has to be that of a presence group; an audio
// group's id is ignored.
TEST_F(EnginePresenceTest, DescriptorUpdatesReachThePresenceGroupsTheIdNames) {
    create({{"id", "P1"}, {"type", 2}});
    create({{"id", "P2"}, {"type", 2}});
    createAudio("A");
    const std::string descriptor = R"({"comment":"here"})";
    engine->updatePresenceDescriptor("", descriptor.c_str(), true);
    settle();
    EXPECT_EQ(sendNowFlagsOf("P1"), std::vector<bool>{true});
    EXPECT_EQ(sendNowFlagsOf("P2"), std::vector<bool>{true});
    EXPECT_EQ(journal->count("A.updatePresenceDescriptor"), 0u);

    engine->updatePresenceDescriptor("A", descriptor.c_str(), false);
    // Unlike affinities, which match "p1" to "P1", this id matches nothing.
    engine->updatePresenceDescriptor("p2", descriptor.c_str(), false);  // ids are compared exactly
    settle();
    EXPECT_EQ(sendNowFlagsOf("P1").size(), 1u);
    EXPECT_EQ(sendNowFlagsOf("P2").size(), 1u);

    engine->updatePresenceDescriptor("P2", descriptor.c_str(), false);
    settle();
    EXPECT_EQ(sendNowFlagsOf("P1").size(), 1u);
    // The first entry is from the update to all groups, the second from the one that named P2. P1
    // keeps a single entry.
    EXPECT_EQ(sendNowFlagsOf("P2"), (std::vector<bool>{true, false}));

    // Text that cannot be parsed, the empty string included, gives one log line and no descriptor.
    for (const char *bad : {"", "{", "[1,"}) {
        logger.clear();
        engine->updatePresenceDescriptor("", bad, true);
        settle();
        EXPECT_EQ(logger.count("updatePresenceDescriptor exception detected"), 1u) << bad;
    }
    engine->updatePresenceDescriptor(nullptr, nullptr, true);
    settle();
    // Still one entry after the three bad texts and the null call, so none of them was delivered.
    EXPECT_EQ(sendNowFlagsOf("P1").size(), 1u);
}

TEST_F(EnginePresenceTest, NetworkChangesReachEveryRelayLinkAndStopAtTheFirstBadElement) {
    // Type 3 with one relay entry; the host address is what differs between the two groups.
    auto relayGroup = [](const std::string &id, const std::string &host) {
        return nlohmann::json{{"id", id},
                              {"type", 3},
                              {"zuvanpoints", {{{"host", {{"address", host}, {"port", 7443}}}, {"caCertificates", {"ca"}}}}}};
    };
    create(relayGroup("R1", "h1"));
    create(relayGroup("R2", "h2"));
    // Two different hosts give two links, so the notices below can be checked on more than one.
    ASSERT_EQ(connectivityLinks.size(), 2u);

    // The first element is applied before the number 5 raises the exception. Earlier changes in an
    // array are therefore kept when a later element is bad.
    engine->platformNotifyChanges(R"(["TAVRIX_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE",5])");
    settle();
    EXPECT_FALSE(networkOnline());
    onMain([&] {
        // Exactly one notice on each link, with no repeat caused by the exception.
        for (auto *link : connectivityLinks) EXPECT_EQ(link->notices, std::vector<bool>{false});
    });
    EXPECT_EQ(logger.count("platformNotifyChanges 'TAVRIX_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE'"), 1u);
    EXPECT_EQ(logger.count("exception in platformNotifyChanges!"), 1u);

    // Other letter case is only the platform layer's business.
    engine->platformNotifyChanges(R"(["tavrix_platform_change_app_network_system_online"])");
    settle();
    // Still offline from the first call, because the lower-case name is not taken as the online
    // change.
    EXPECT_FALSE(networkOnline());

    // One array may carry several changes, and here both take effect: the links hear that the
    // network is back and the audio devices are told to recapture.
    engine->platformNotifyChanges(R"(["TAVRIX_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE",
                                      "TAVRIX_PLATFORM_CHANGE_APP_AUDIO_SESSION_RECAPTURE"])");
    settle();
    EXPECT_TRUE(networkOnline());
    onMain([&] {
        for (auto *link : connectivityLinks) EXPECT_EQ(link->notices, (std::vector<bool>{false, true}));
    });
    EXPECT_EQ(logger.linesContaining("} recaptureAudioDevices").size(), 1u);
}

TEST_F(EnginePresenceTest, PlatformChangeTextsThatAreNotArraysAreRefused) {
    struct Case {
        const char *text;
        const char *line;
    };
    // Valid JSON that is not an array is quoted back in its own message. Text that does not parse,
    // and an array whose element is not a string, end in the exception message.
    const std::vector<Case> cases = {
        {"{}", "platformNotifyChanges was not passed an array '{}'"},
        {"\"x\"", "platformNotifyChanges was not passed an array '\"x\"'"},
        {"not json", "exception in platformNotifyChanges!"},
        {"", "exception in platformNotifyChanges!"},
        {"[[]]", "exception in platformNotifyChanges!"},
    };
    for (const Case &c : cases) {
        logger.clear();
        engine->platformNotifyChanges(c.text);
        settle();
        EXPECT_EQ(logger.count(c.line), 1u) << c.text;
    }
    logger.clear();
    // An empty array is acceptable input with nothing to do, so it is not reported as an error.
    engine->platformNotifyChanges("[]");
    settle();
    EXPECT_EQ(logger.count("platformNotifyChanges"), 0u);
    // None of the refused texts touched the online flag.
    EXPECT_TRUE(networkOnline());
}

TEST_F(EnginePresenceTest, AdvertsAndServiceNoticesReachTheDiscoveryManager) {
    createAudio("A");
    engine->advertiseGroup("A", 1, "239.1.1.1", 5000, "239.1.1.2", 5002);
    // No such group exists, so this advert must not reach the discovery manager. Withdrawing an
    // advert has no such condition.
    engine->advertiseGroup("gone", 1, "239.1.1.1", 5000, "239.1.1.2", 5002);
    engine->unadvertiseGroup("gone");  // whether or not the group exists
    engine->platformServiceDiscovered("s1", R"({"a":1})");
    engine->platformServiceRediscovered("s1", "{}");
    engine->platformServiceUndiscovered("s1");
    settle();
    EXPECT_EQ(journal->count("discovery.advertiseGroup A 1 239.1.1.1:5000 239.1.1.2:5002"), 1u);
    EXPECT_EQ(journal->count("discovery.advertiseGroup gone 1 239.1.1.1:5000 239.1.1.2:5002"), 0u);
    EXPECT_EQ(journal->count("discovery.unadvertiseGroup gone"), 1u);
    EXPECT_EQ(journal->count(R"(discovery.platformServiceDiscovered s1 {"a":1})"), 1u);
    EXPECT_EQ(journal->count("discovery.platformServiceRediscovered s1 {}"), 1u);
    EXPECT_EQ(journal->count("discovery.platformServiceUndiscovered s1"), 1u);
    EXPECT_EQ(logger.linesContaining("} advertiseGroup A").size(), 1u);
    EXPECT_EQ(logger.linesContaining("} unadvertiseGroup gone").size(), 1u);
}

TEST_F(EnginePresenceTest, MissionIdIsStoredBeforeTheCallReturnsAndGivenToNewRelayLinks) {
    // Null is stored as the all-zero UUID text in braces.
    engine->setMissionId(nullptr);
    onMain([&] { EXPECT_EQ(engine->missionId(), "{00000000-0000-0000-0000-000000000000}"); });
    engine->setMissionId("mission-7");
    onMain([&] { EXPECT_EQ(engine->missionId(), "mission-7"); });
    create({{"id", "R"},
            {"type", 3},
            {"zuvanpoints", {{{"host", {{"address", "h"}, {"port", 7443}}}, {"caCertificates", {"ca"}}}}}});
    // The link is made after the id was set, and it was given the id once.
    EXPECT_EQ(presenceGroups.find("R")->leafMissionIds, std::vector<std::string>{"mission-7"});
}

TEST_F(EnginePresenceTest, DrainedProcessorsReachTheirGroupOrWarn) {
    createAudio("A");
    engine->onNotifyGroupInboundRtpProcessorDrained("A", 77);
    // Group B was never made, so the notice ends in a log line and has no other effect.
    engine->onNotifyGroupInboundRtpProcessorDrained("B", 78);
    settle();
    EXPECT_EQ(journal->count("A.notifyInboundRtpProcessorDrained"), 1u);
    EXPECT_EQ(logger.count("onNotifyInboundRtpProcessorDrained on group 'A' for ssrc 77"), 1u);
    EXPECT_EQ(logger.count("onNotifyInboundRtpProcessorDrained 'B' not found"), 1u);
}

// The notification carries the same JSON text that getAudioDevicesJson() returns, so the recorded
// event is split at its name prefix and the rest is compared with the getter.
TEST_F(EnginePresenceTest, RefreshRaisesTheRegistryJson) {
    ASSERT_TRUE(engine->refreshAudioDevices());
    settle();
    std::lock_guard<std::mutex> lock(engineEvents.mutex);
    ASSERT_EQ(engineEvents.events.size(), 1u);
    const std::string prefix = "onEngineAudioDevicesRefreshed ";
    // rfind with position 0 tests whether the text starts with the prefix.
    ASSERT_EQ(engineEvents.events[0].rfind(prefix, 0), 0u);
    const auto json = nlohmann::json::parse(engineEvents.events[0].substr(prefix.size()));
    ASSERT_EQ(json.at("list").size(), 1u);  // the built-in output, hardware audio being off
    EXPECT_EQ(json["list"][0]["name"], Engine::kNullOutputDeviceName);
    EXPECT_EQ(engine->getAudioDevicesJson(), engineEvents.events[0].substr(prefix.size()));
}

TEST_F(EnginePresenceTest, BufferServicesCopyFromTheirPools) {
    const uint8_t bytes[3] = {1, 2, 3};
    ReferencedBuffer *packet = engine->allocateInboundPacketBuffer(bytes, sizeof(bytes));
    ASSERT_NE(packet, nullptr);
    const int16_t samples[2] = {-1, 2};
    // The count is in samples while length() is in bytes: 2 samples of 16 bits give the 4 checked
    // below.
    ReferencedBuffer *audio = engine->allocateInputAudioBuffer(samples, 2);
    ASSERT_NE(audio, nullptr);
    ASSERT_EQ(packet->length(), 3u);
    EXPECT_EQ(packet->data()[2], 3);
    ASSERT_EQ(audio->length(), 4u);
    int16_t copied[2] = {};
    // Copied out with memcpy because the buffer is raw bytes and may not be read through an
    // int16_t pointer without regard to alignment.
    std::memcpy(copied, audio->data(), sizeof(copied));
    EXPECT_EQ(copied[0], -1);
    EXPECT_EQ(copied[1], 2);
    // The caller holds a reference to each buffer and has to release it.
    packet->release();
    audio->release();
}

// Devices that count the recapture notices they get; the test keeps one
// reference to each.
class RecaptureMicrophone : public MicrophoneDouble {
public:
    void recapture() override { ++recaptures; }
    // Atomic, so the test can read it directly while the notice may arrive on another thread.
    std::atomic<int> recaptures{0};
};
class RecaptureSpeaker : public AbstractedSpeakerDouble {
public:
    void recapture() override { ++recaptures; }
    std::atomic<int> recaptures{0};
};

// Replaces the microphone and speaker makers with ones that build counting devices, then starts
// the engine with one named input in its policy.
class EngineRecaptureTest : public EngineGroupFixture {
protected:
    void SetUp() override {
        EngineGroupFixture::SetUp();
        // Set after the base SetUp and before startEngine(), so the engine starts with this input
        // in its policy.
        policy.json["namedAudioDevices"] = {{"inputs", {{{"name", "mic1"}, {"id", "hw1"}}}}};
        prepareFactories = [this](EngineFactories &factories) {
            // Installed first, so that the two makers assigned below take the place of any it set
            // for the same devices.
            makers.install(factories);
            factories.makeNativeMicrophone = [this]() -> AudioInput * { return keep(new RecaptureMicrophone); };
            factories.makeAbstractedSpeaker = [this]() -> AbstractedSpeaker * {
                return keep(new RecaptureSpeaker);
            };
        };
        startEngine();
    }
    // The base lets the engine finish with the devices first; the test's own references go last.
    void TearDown() override {
        EngineGroupFixture::TearDown();
        for (ReferenceCountedObject *device : kept) device->release();
    }
    // The extra reference belongs to the test and is dropped in TearDown, so a device stays valid
    // for the test even after the engine releases it. The type is kept in the result, so a maker
    // can return it directly.
    template <class T> T *keep(T *device) {
        device->addRef();
        kept.push_back(device);
        return device;
    }

    AudioDeviceMakers makers;
    std::vector<ReferenceCountedObject *> kept;
};

TEST_F(EngineRecaptureTest, RecaptureReachesEveryOpenInputAndOutput) {
    AudioInput *input = nullptr;
    AudioOutput *output = nullptr;
    onMain([&] {
        input = engine->createAudioInput(1);
        output = engine->createAudioOutput(2);
    });
    ASSERT_NE(input, nullptr);
    ASSERT_NE(output, nullptr);
    engine->platformNotifyChanges(R"(["TAVRIX_PLATFORM_CHANGE_APP_AUDIO_SESSION_RECAPTURE"])");
    settle();
    // The casts hold because the makers in SetUp build exactly these two types. A count of 1 also
    // shows that no device was told twice.
    EXPECT_EQ(static_cast<RecaptureMicrophone *>(input)->recaptures, 1);
    EXPECT_EQ(static_cast<RecaptureSpeaker *>(output)->recaptures, 1);
    // The devices are given back on the same queue they were opened on.
    onMain([&] {
        engine->releaseAudioInput(input);
        engine->releaseAudioOutput(output);
    });
}

}  // namespace
