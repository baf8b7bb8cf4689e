#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/zuvanpoint_cluster.h"
#include "support/call_journal.h"
#include "support/group_double.h"
#include "support/leaf_double.h"
#include "support/manual_clock.h"
#include "support/recording_engine_subscriber.h"
#include "support/recording_logger.h"
#include "support/test_certificates.h"
#include "support/test_engine_policy.h"
#include "support/wait_until.h"
#include "tavrix/engine/audio_device_makers.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/net_engine_factories.h"

// A started Engine whose groups and relay links are doubles, whose group,
// bridge and relay-link events go to a recording subscriber and whose relay
// idle deadline runs on a manual clock.
class EngineGroupFixture : public ::testing::Test {
protected:
    void SetUp() override {
        logger.install();
        policy.json["dataDirectory"] = dir.path();
        policy.json["audio"] = {{"hardwareEnabled", false}};
    }

    void TearDown() override {
        if (engine == nullptr) return;
        engine->stop();
        engine->performCleanup();
    }

    // Starts an engine of real groups over real UDP connections and real
    // audio devices, at 8000 Hz mono (relay link makers stay empty).
    void startEngineWithRealAudioGroups() {
        policy.json["audio"]["enabled"] = true;
        policy.json["audio"]["internalRate"] = 8000;
        policy.json["audio"]["internalChannels"] = 1;
        prepareFactories = [](EngineFactories &factories) {
            factories.makeGroup = []() -> Group * { return new Group(); };
            fillDatagramConnectionMakers(factories);
            fillAudioDeviceMakers(factories);
        };
        startEngine(false);
    }

    // Builds and starts the engine; withMakers false leaves the group and
    // relay link makers empty.
    void startEngine(bool withMakers = true) {
        EngineFactories factories;
        if (withMakers) {
            factories.makeGroup = groups.maker();
            factories.makeLeaf = [this](ILeafNotifications *target, void *context, const std::string &deviceId,
                                        const std::string &nodeId) -> std::unique_ptr<Leaf> {
                auto leaf = std::make_unique<LeafDouble>(target, context, deviceId, nodeId);
                leaf->sameCluster = sameCluster;
                links.push_back(leaf.get());
                return leaf;
            };
        }
        if (prepareFactories) prepareFactories(factories);
        engine = std::make_unique<Engine>(factories);
        ASSERT_TRUE(engine->performInitialization());
        engine->setGroupNotificationSubscriber(&subscriber);
        engine->setBridgeNotificationSubscriber(&subscriber);
        engine->setZuvanpointNotificationSubscriber(&subscriber);
        engine->setRelayLinkClock(&clock);
        engine->setEngineStoppedHandler([this] { subscriber.onBridgeDeleted("<engine stopped>", nullptr); });
        engine->setUserIdentity(policy.identityText().c_str());
        ASSERT_TRUE(engine->setPolicy(policy.text().c_str()));
        ASSERT_TRUE(engine->start());
    }

    // Runs fn on engineMainQ and waits; tasks posted before it have run.
    void onMain(const std::function<void()> &fn) { engine->engineMainQ().submitAndWait("test", fn); }
    // Lets tasks posted by tasks run as well.
    void settle() {
        for (int i = 0; i < 4; ++i) onMain([] {});
    }

    static std::string groupJson(const std::string &id, int type = 1) {
        nlohmann::json json = {{"id", id}, {"type", type}, {"txAudio", {{"encoder", 1}}}};
        return json.dump();
    }
    void createGroup(const std::string &id, int type = 1) {
        engine->createGroup(groupJson(id, type).c_str());
        settle();
    }
    void createBridge(const std::string &id, const std::vector<std::string> &members) {
        engine->createBridge(nlohmann::json({{"id", id}, {"groups", members}}).dump().c_str());
        settle();
    }
    // An audio group on "lo" that receives and sends on one multicast
    // address and port, without ranger packets or timeline.
    static nlohmann::json multicastAudioGroupJson(const std::string &id, const char *address, int32_t port,
                                                  const nlohmann::json &txAudio, const nlohmann::json &audio) {
        return {{"id", id},
                {"type", 1},
                {"interfaceName", "lo"},
                {"rx", {{"address", address}, {"port", port}}},
                {"tx", {{"address", address}, {"port", port}}},
                {"txAudio", txAudio},
                {"audio", audio},
                {"rangerPackets", {{"hangTimerSecs", 0}, {"count", 0}}},
                {"timeline", {{"enabled", false}}}};
    }
    // Creates the group and joins it; fails the test unless it connects.
    void createAndJoin(const nlohmann::json &json) {
        engine->createGroup(json.dump().c_str());
        settle();
        const std::string id = json["id"];
        engine->joinGroup(id.c_str());
        ASSERT_TRUE(waitUntil([&] {
            for (const auto &event : subscriber.named("onGroupConnected")) {
                if (event.id == id) return true;
            }
            return false;
        }));
    }
    std::vector<std::string> peersOf(const std::string &id) {
        std::vector<std::string> peers;
        onMain([&] {
            if (GroupDouble *group = groups.find(id)) peers = group->peerIds();
        });
        return peers;
    }
    bool hasGroup(const std::string &id) {
        bool found = false;
        onMain([&] { found = engine->findGroup(id) != nullptr; });
        return found;
    }

    ScopedTempDir dir;
    RecordingLogger logger;
    TestEnginePolicy policy;
    std::shared_ptr<CallJournal> journal = std::make_shared<CallJournal>();
    GroupDoubleFactory groups{journal};
    std::vector<LeafDouble *> links;
    std::function<bool(const ConfigurationObjects::ZuvanpointCluster &, const ConfigurationObjects::ZuvanpointCluster &)>
        sameCluster;
    std::function<void(EngineFactories &)> prepareFactories;
    RecordingEngineSubscriber subscriber;
    ManualClock clock;
    std::unique_ptr<Engine> engine;
};
