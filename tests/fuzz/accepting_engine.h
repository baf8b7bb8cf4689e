/*
 * Replaces the groups and relay links of an Engine with stubs that touch no network or audio
 * device. makeEngine hands the engine two factories, so a group or link it asks them for is a
 * stub, which answers requests at once and remembers little more than an id, a type and the
 * pointers given to it. makeConfiguredGroup goes the other way: it builds a real group directly,
 * without the factory, so that the group's own code runs under that engine. The engine has to be
 * made first, because the group is given it before it is configured.
 */
#pragma once

// Groups and relay links that accept everything, and an engine that makes
// them, for the fuzz targets that drive the Engine's group tasks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/group.h"
#include "tavrix/engine/engine.h"
#include "tavrix/group/group.h"
#include "relay/leaf.h"

namespace fuzz_engine {

// The state queries stay false even after join() or beginTx() has answered true, so the engine
// never sees this group as joined or connected. The task queue and engine it is given are ignored,
// so no event comes back from it either.
class AcceptingGroup : public Group {
public:
    void setTaskQueue(TaskExecutor *) override {}
    void setEngine(IGroupEngine *) override {}
    void setId(const std::string &id) override { id_ = id; }
    const std::string &id() const override { return id_; }
    int32_t type() const override { return type_; }
    bool isJoined() const override { return false; }
    bool isConnected() const override { return false; }
    bool isRxMuted() const override { return false; }
    bool isTxMuted() const override { return false; }
    std::string alias() const override { return {}; }
    bool hasPcmPowerTrackerIn() const override { return false; }
    bool hasPcmPowerTrackerOut() const override { return false; }
    // Keeps only the type. The reason is written without a check, so the pointer must be valid.
    bool configure(const ConfigurationObjects::Group &configuration, int32_t *reason) override {
        type_ = configuration.type;
        *reason = 0;
        return true;
    }
    // Leaves both the stored type and the reason untouched: type() goes on reporting what
    // configure() was given.
    bool reconfigure(const ConfigurationObjects::Group &, int32_t *) override { return true; }
    // Leaves are held as plain pointers and never deleted here, so their owner must keep them
    // alive while the group may still be asked for them. A leaf added twice is listed twice.
    void addLeaf(Leaf *leaf, const std::string &) override { leaves_.push_back(leaf); }
    // Appends to what the caller already has in the vector and does not clear it first.
    void collectLeaves(std::vector<Leaf *> &out) override { out.insert(out.end(), leaves_.begin(), leaves_.end()); }
    bool join() override { return true; }
    bool leave(bool) override { return true; }
    void performHouseKeeping() override {}
    void resetBridging() override { peers_.clear(); }
    bool addBridgedGroup(Group *peer) override {
        peers_.push_back(peer);
        return true;
    }
    bool beginTx(int32_t, uint32_t) override { return true; }
    bool beginTxAdvanced(const std::string &, bool) override { return true; }
    bool endTx(int32_t) override { return true; }
    bool muteRx() override { return true; }
    bool unmuteRx() override { return true; }
    bool muteTx() override { return true; }
    bool unmuteTx() override { return true; }
    bool setRxTag(uint16_t) override { return true; }
    bool setRxVolume(int32_t, int32_t) override { return true; }
    bool setRules(const std::string &) override { return true; }
    void setPcmPowerTrackingIn(bool) override {}
    void setPcmPowerTrackingOut(bool) override {}
    double getPcmPowerIn() const override { return 0; }
    double getPcmPowerOut() const override { return 0; }
    // The three sends differ only in their arguments. The first flag after the text decides
    // whether the bytes are freed here, and the answer is true either way.
    bool sendBlob(uint8_t *b, size_t, const std::string &, bool r, bool) override { return drop(b, r); }
    bool sendRaw(uint8_t *b, size_t, const std::string &, bool r, bool) override { return drop(b, r); }
    bool sendRtp(uint8_t *b, size_t, const std::string &, bool r) override { return drop(b, r); }
    bool registerRtpHandler(uint16_t) override { return true; }
    bool unregisterRtpHandler(uint16_t) override { return true; }
    void requestStatsReport() override {}
    void requestHealthReport() override {}
    void requestTimelineReport(const std::string &) override {}
    void addTimelineEvent(const std::string &, const uint8_t *, size_t) override {}
    void updateTimelineEvent(const std::string &, const uint8_t *, size_t) override {}
    void deleteTimelineEvent(const std::string &) override {}
    bool updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor &, bool) override { return true; }
    void updatePresenceGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem &) override {}
    void removePresenceGroupItem(const std::string &) override {}
    bool hasPresenceGroupAffinity(const std::string &) const override { return true; }
    void notifyInboundRtpProcessorDrained(uint32_t) override {}

private:
    // With release set, ownership of the bytes passes to this call, so they must come from new[];
    // a null pointer is harmless. Without it the caller still owns them.
    static bool drop(uint8_t *bytes, bool release) {
        if (release) delete[] bytes;
        return true;
    }
    std::string id_;
    // Reported as 0 until configure() has run.
    int32_t type_ = 0;
    std::vector<Leaf *> leaves_;
    std::vector<Group *> peers_;
};

class AcceptingLeaf : public Leaf {
public:
    void setAddressResolutionPolicy(int32_t) override {}
    void setBufferPoolLimits(uint64_t, uint64_t) override {}
    void setUdpStreaming(const ConfigurationObjects::EngineNetworkingZpUdpStreaming &) override {}
    bool setCluster(const ConfigurationObjects::ZuvanpointCluster &) override { return true; }
    // Even the cluster just passed to setCluster() compares as different, so a caller always sees
    // a change.
    bool hasSameCluster(const ConfigurationObjects::ZuvanpointCluster &) const override { return false; }
    bool start() override { return true; }
    void stop() override {}
    void performHouseKeeping() override {}
    void sendRoundtripRequest() override {}
    std::string currentZuvanpointHost() const override { return {}; }
    void onNetworkConnectivityChanged(bool) override {}
    // Each registration gets the same id, 1, so stream ids do not tell two streams of this link
    // apart.
    uint16_t registerStream(IStreamNotifications *, const std::string &, const std::string &, const std::string &,
                            int32_t, const std::string &, int32_t, bool, uint32_t) override {
        return 1;
    }
    bool unregisterStream(uint16_t) override { return true; }
    // The buffer is not touched: no reference to it is taken or given up here.
    void sendStreamBlob(uint16_t, ReferencedBuffer *, bool) override {}
    bool isOutboundQueueEmpty() override { return true; }
    std::string currentZuvanpointAddress() const override { return {}; }
};

// An initialised engine with a policy, not started, whose groups and relay
// links accept everything.
inline Engine *makeEngine() {
    // Both factories are filled in before the engine is constructed from them. They capture
    // nothing, so they stay valid after this function returns.
    EngineFactories factories;
    factories.makeGroup = []() -> Group * { return new AcceptingGroup(); };
    factories.makeLeaf = [](ILeafNotifications *, void *, const std::string &, const std::string &) {
        return std::unique_ptr<Leaf>(new AcceptingLeaf());
    };
    // Returned as a plain pointer with no owner; a target holds it in a static so that one engine
    // serves all its inputs.
    auto *engine = new Engine(factories);
    engine->performInitialization();
    // The two literals join into one JSON text. The data directory is a fixed path, so processes
    // using this engine at the same time share it.
    engine->setPolicy(R"({"dataDirectory":"/tmp/tavrix-engine-fuzz","audio":{"hardwareEnabled":false},)"
                      R"("security":{"certificate":{"certificate":"c","key":"k"}}})");
    return engine;
}

// A real group of the given type under `engine`, configured without audio
// devices and holding one reference the target keeps for the process.
// `adjust` may change the configuration before the group gets it.
template <class G = Group>
G *makeConfiguredGroup(Engine *engine, const char *id, ConfigurationObjects::Group::Type type,
                       int32_t rfc4733PayloadId = 0,
                       const std::function<void(ConfigurationObjects::Group &)> &adjust = nullptr) {
    auto *group = new G();
    group->addRef();
    group->setEngine(engine);
    group->setId(id);
    ConfigurationObjects::Group configuration;
    configuration.id = id;
    configuration.type = type;
    configuration.audio.enabled = false;
    // Zero means the payload id is not set and the record keeps its own default; 101, say, would
    // be stored as given.
    if (rfc4733PayloadId != 0) configuration.rfc4733RtpPayloadId = rfc4733PayloadId;
    // Runs after all the settings above, so it can override any of them, even the audio switch.
    // The group's own id was already set from `id`, so changing configuration.id here does not
    // alter that call. The default, an empty function, tests false and is skipped.
    if (adjust) adjust(configuration);
    int32_t reason = 0;
    group->configure(configuration, &reason);
    return group;
}

} // namespace fuzz_engine
