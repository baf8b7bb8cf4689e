#pragma once

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/group.h"
#include "support/call_journal.h"
#include "tavrix/engine/engine.h"
#include "tavrix/group/group.h"

// A group for Engine tests. It records the Engine's calls in a journal as
// "<id>.<operation>", answers configure with a scripted result, keeps the
// state the Engine reads in public members, joins and leaves its relay links
// as a group does, and raises any event from a thread of its own.
//
// Operations are called by the Engine on engineMainQ; a test reads the
// members after a barrier task on that queue.
class GroupDouble : public Group {
public:
    explicit GroupDouble(std::shared_ptr<CallJournal> journal) : journal_(std::move(journal)) {}

    void setTaskQueue(TaskExecutor *queue) override { taskQueue = queue; }
    void setEngine(IGroupEngine *e) override { engine = static_cast<Engine *>(e); }
    void setId(const std::string &newId) override { id_ = newId; }

    const std::string &id() const override { return id_; }
    int32_t type() const override { return groupType; }
    bool isJoined() const override { return joined; }
    bool isConnected() const override { return connected; }
    bool isRxMuted() const override { return rxMuted; }
    bool isTxMuted() const override { return txMuted; }
    std::string alias() const override { return groupAlias; }
    bool hasPcmPowerTrackerIn() const override { return trackerIn; }
    bool hasPcmPowerTrackerOut() const override { return trackerOut; }

    bool configure(const ConfigurationObjects::Group &configuration, int32_t *reason) override;
    bool reconfigure(const ConfigurationObjects::Group &configuration, int32_t *status) override;
    void addLeaf(Leaf *leaf, const std::string &missionId) override {
        leaves.push_back(leaf);
        leafMissionIds.push_back(missionId);
        note("addLeaf");
    }
    void collectLeaves(std::vector<Leaf *> &out) override { out.insert(out.end(), leaves.begin(), leaves.end()); }
    bool join() override;
    bool leave(bool report) override;
    void performHouseKeeping() override { note("performHouseKeeping"); }

    void resetBridging() override {
        peers.clear();
        ++bridgingResets;
    }
    bool addBridgedGroup(Group *peer) override {
        ++bridgingAdds;
        if (refuseBridging) return false;
        peers.push_back(peer);
        return true;
    }
    // Ids of the current peers, in the order given.
    std::vector<std::string> peerIds() const;

    // Transmission, reception, data and reports: journal entry plus the
    // arguments in `forwarded` (see the block "Forwarded calls" below).
    bool beginTx(int32_t priority, uint32_t flags) override;
    bool beginTxAdvanced(const std::string &json, bool reBegin) override;
    bool endTx(int32_t status) override;
    bool muteRx() override { return forward("muteRx", ""); }
    bool unmuteRx() override { return forward("unmuteRx", ""); }
    bool muteTx() override { return forward("muteTx", ""); }
    bool unmuteTx() override { return forward("unmuteTx", ""); }
    bool setRxTag(uint16_t tag) override { return forward("setRxTag", std::to_string(tag)); }
    bool setRxVolume(int32_t left, int32_t right) override {
        return forward("setRxVolume", std::to_string(left) + "," + std::to_string(right));
    }
    bool setRules(const std::string &json) override { return forward("setRules", json); }
    void setPcmPowerTrackingIn(bool on) override {
        trackerIn = on;
        forward("setPcmPowerTrackingIn", on ? "true" : "false");
    }
    void setPcmPowerTrackingOut(bool on) override {
        trackerOut = on;
        forward("setPcmPowerTrackingOut", on ? "true" : "false");
    }
    double getPcmPowerIn() const override { return trackerIn ? pcmPowerIn : 0.0; }
    double getPcmPowerOut() const override { return trackerOut ? pcmPowerOut : 0.0; }

    bool sendBlob(uint8_t *bytes, size_t size, const std::string &json, bool release, bool suppress) override {
        return sent("sendBlob", bytes, size, json, release, suppress);
    }
    bool sendRaw(uint8_t *bytes, size_t size, const std::string &json, bool release, bool suppress) override {
        return sent("sendRaw", bytes, size, json, release, suppress);
    }
    bool sendRtp(uint8_t *bytes, size_t size, const std::string &json, bool release) override {
        return sent("sendRtp", bytes, size, json, release, false);
    }
    bool registerRtpHandler(uint16_t payloadId) override {
        return forward("registerRtpHandler", std::to_string(payloadId));
    }
    bool unregisterRtpHandler(uint16_t payloadId) override {
        return forward("unregisterRtpHandler", std::to_string(payloadId));
    }
    void requestStatsReport() override { forward("requestStatsReport", ""); }
    void requestHealthReport() override { forward("requestHealthReport", ""); }
    void requestTimelineReport(const std::string &query) override { forward("requestTimelineReport", query); }
    void addTimelineEvent(const std::string &json, const uint8_t *bytes, size_t size) override {
        timelineEvent("addTimelineEvent", json, bytes, size);
    }
    void updateTimelineEvent(const std::string &json, const uint8_t *bytes, size_t size) override {
        timelineEvent("updateTimelineEvent", json, bytes, size);
    }
    void deleteTimelineEvent(const std::string &eventId) override { forward("deleteTimelineEvent", eventId); }

    bool updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor &, bool) override {
        return note("updatePresenceDescriptor");
    }
    void updatePresenceGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem &) override {
        note("updatePresenceGroupItem");
    }
    void removePresenceGroupItem(const std::string &groupId) override { note("removePresenceGroupItem " + groupId); }
    bool hasPresenceGroupAffinity(const std::string &presenceGroupId) const override;

    void notifyInboundRtpProcessorDrained(uint32_t) override { note("notifyInboundRtpProcessorDrained"); }

    // Calls the Engine's listener from a new thread and waits for that
    // thread, as a group's own queue would.
    void raise(const std::function<void(IGroupNotifications &)> &event);

    // Scripted configure answer; configureThrows makes it throw
    // std::runtime_error("configure threw for the test") instead.
    bool configureResult = true;
    int32_t configureReason = 0;
    bool configureThrows = false;
    // With it set, join raises onGroupJoined and onGroupConnected.
    bool reportJoin = true;

    TaskExecutor *taskQueue = nullptr;
    Engine *engine = nullptr;
    int32_t groupType = 1;
    bool joined = false;
    bool connected = false;
    bool rxMuted = false;
    bool txMuted = false;
    bool trackerIn = false;
    bool trackerOut = false;
    std::string groupAlias;
    std::vector<std::string> presenceGroupAffinities;
    std::vector<Leaf *> leaves;
    std::vector<std::string> leafMissionIds;
    std::vector<Group *> peers;
    // With it set, addBridgedGroup refuses, as a group whose bridging timer
    // cannot be had does.
    bool refuseBridging = false;
    // Calls of addBridgedGroup so far, refused ones included.
    int bridgingAdds = 0;
    // Calls of resetBridging so far.
    int bridgingResets = 0;
    // Run at the start of every leave (a slow group, for instance).
    std::function<void()> onLeave;
    // The configuration the Engine completed and handed over.
    std::shared_ptr<ConfigurationObjects::Group> configured;

    // ---- Forwarded calls: transmission, reception, data and reports ----
    // Every such call as "<operation>(<arguments>)", in call order; sends as
    // "<op>(<size>,<json>,release=<0|1>,suppress=<0|1>)", timeline events as
    // "<op>(<json>,<size or null>)".
    std::vector<std::string> forwarded;
    // The bytes of the last send (copied before the array is released).
    std::vector<uint8_t> lastSentBytes;
    // Sends whose array the group was asked to free and did free.
    int releasedByteArrays = 0;
    // Scripted reconfigure answer: result and status stored.
    bool reconfigureResult = true;
    int32_t reconfigureStatus = 0;
    // With it set, endTx clears it and reports onGroupTxEnded, as a group
    // that was transmitting does.
    bool transmitting = false;
    // Returned by getPcmPowerIn/Out while the tracker exists.
    double pcmPowerIn = 0.0;
    double pcmPowerOut = 0.0;

private:
    bool note(const std::string &operation) const {
        journal_->add(id_ + "." + operation);
        return true;
    }

    // ---- Forwarded calls (helpers) ----
    bool forward(const std::string &operation, const std::string &arguments) {
        forwarded.push_back(operation + "(" + arguments + ")");
        return note(operation);
    }
    bool sent(const char *operation, uint8_t *bytes, size_t size, const std::string &json, bool release,
              bool suppress) {
        lastSentBytes.assign(bytes, bytes + size);
        if (release) {
            delete[] bytes;
            ++releasedByteArrays;
        }
        return forward(operation, std::to_string(size) + "," + json + ",release=" + (release ? "1" : "0") +
                                      ",suppress=" + (suppress ? "1" : "0"));
    }
    void timelineEvent(const char *operation, const std::string &json, const uint8_t *bytes, size_t size) {
        forward(operation, json + "," + (bytes != nullptr ? std::to_string(size) : std::string("null")));
    }

    std::shared_ptr<CallJournal> journal_;
    std::string id_;
};

// The Engine's group maker for tests: makes GroupDouble objects, keeps a
// reference to each (so tests can look at deleted groups) and scripts the
// configure answer per id before creation.
class GroupDoubleFactory {
public:
    explicit GroupDoubleFactory(std::shared_ptr<CallJournal> journal) : journal_(std::move(journal)) {}
    ~GroupDoubleFactory();
    GroupDoubleFactory(const GroupDoubleFactory &) = delete;
    GroupDoubleFactory &operator=(const GroupDoubleFactory &) = delete;

    // The maker to put into EngineFactories::makeGroup.
    std::function<Group *()> maker();
    // Every double made, in creation order (failed creations included).
    std::vector<GroupDouble *> made();
    // The last double that took this id (after setId), or null.
    GroupDouble *find(const std::string &id);
    // Hook run on every new double before the Engine sees it.
    std::function<void(GroupDouble &)> prepare;

private:
    std::shared_ptr<CallJournal> journal_;
    std::mutex mutex_;
    std::vector<GroupDouble *> made_;
};


namespace group_double_detail {

inline bool equalIgnoringCase(const std::string &a, const std::string &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace group_double_detail

inline bool GroupDouble::configure(const ConfigurationObjects::Group &configuration, int32_t *reason) {
    note("configure");
    if (configureThrows) throw std::runtime_error("configure threw for the test");
    configured = std::make_shared<ConfigurationObjects::Group>(configuration);
    groupType = static_cast<int32_t>(configuration.type);
    groupAlias = configuration.alias;
    presenceGroupAffinities = configuration.presenceGroupAffinities;
    *reason = configureResult ? 0 : configureReason;
    return configureResult;
}

inline bool GroupDouble::join() {
    note("join");
    for (Leaf *leaf : leaves) engine->retainLeaf(leaf);
    joined = true;
    connected = true;
    if (reportJoin) {
        engine->onGroupJoined(id_.c_str(), nullptr);
        engine->onGroupConnected(id_.c_str(), nullptr);
    }
    return true;
}

inline bool GroupDouble::leave(bool report) {
    note(report ? "leave(report)" : "leave");
    if (onLeave) onLeave();
    if (joined) {
        for (Leaf *leaf : leaves) engine->releaseLeaf(leaf);
        joined = false;
        connected = false;
        if (report) {
            engine->onGroupLeft(id_.c_str(), nullptr);
            engine->onGroupDisconnected(id_.c_str(), nullptr);
        }
    } else if (report) {
        engine->onGroupLeft(id_.c_str(), nullptr);
    }
    return true;
}

inline std::vector<std::string> GroupDouble::peerIds() const {
    std::vector<std::string> ids;
    for (Group *peer : peers) ids.push_back(peer->id());
    return ids;
}

inline bool GroupDouble::hasPresenceGroupAffinity(const std::string &presenceGroupId) const {
    if (presenceGroupAffinities.empty()) return true;
    return std::any_of(presenceGroupAffinities.begin(), presenceGroupAffinities.end(),
                       [&](const std::string &id) { return group_double_detail::equalIgnoringCase(id, presenceGroupId); });
}

inline void GroupDouble::raise(const std::function<void(IGroupNotifications &)> &event) {
    std::thread reporter([this, &event] { event(*engine); });
    reporter.join();
}

// ---- Forwarded calls (bodies) ----

inline bool GroupDouble::reconfigure(const ConfigurationObjects::Group &, int32_t *status) {
    *status = reconfigureStatus;
    forward("reconfigure", std::to_string(reconfigureStatus));
    return reconfigureResult;
}

inline bool GroupDouble::beginTx(int32_t priority, uint32_t flags) {
    return forward("beginTx", std::to_string(priority) + "," + std::to_string(flags));
}

inline bool GroupDouble::beginTxAdvanced(const std::string &json, bool reBegin) {
    return forward("beginTxAdvanced", json + "," + (reBegin ? "true" : "false"));
}

inline bool GroupDouble::endTx(int32_t status) {
    forward("endTx", std::to_string(status));
    if (transmitting) {
        transmitting = false;
        const std::string detail =
            R"({"groupTxDetail":{"id":")" + id_ + R"(","localPriority":0,"status":)" + std::to_string(status) +
            R"(,"txId":7}})";
        engine->onGroupTxEnded(id_.c_str(), detail.c_str());
    }
    return true;
}

inline GroupDoubleFactory::~GroupDoubleFactory() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (GroupDouble *group : made_) group->release();
}

inline std::function<Group *()> GroupDoubleFactory::maker() {
    return [this]() -> Group * {
        auto *group = new GroupDouble(journal_);
        group->addRef();
        if (prepare) prepare(*group);
        std::lock_guard<std::mutex> lock(mutex_);
        made_.push_back(group);
        return group;
    };
}

inline std::vector<GroupDouble *> GroupDoubleFactory::made() {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
}

inline GroupDouble *GroupDoubleFactory::find(const std::string &id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        if ((*it)->id() == id) return *it;
    }
    return nullptr;
}

// ---- presence: groups that keep what the Engine hands their presence face ----

#include "config/presence_descriptor.h"

// A GroupDouble that also keeps the presence items it stores (by group id,
// the latest one) and the descriptors it is given with their sendNow flag.
// Read after a barrier task on engineMainQ.
class PresenceGroupDouble : public GroupDouble {
public:
    using GroupDouble::GroupDouble;

    void updatePresenceGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem &item) override {
        GroupDouble::updatePresenceGroupItem(item);
        std::lock_guard<std::mutex> lock(presenceMutex);
        presenceItems[item.groupId] = item;
    }
    bool updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor &descriptor, bool sendNow) override {
        GroupDouble::updatePresenceDescriptor(descriptor, sendNow);
        std::lock_guard<std::mutex> lock(presenceMutex);
        descriptors.emplace_back(descriptor, sendNow);
        return true;
    }

    mutable std::mutex presenceMutex;
    std::map<std::string, ConfigurationObjects::PresenceDescriptorGroupItem> presenceItems;
    std::vector<std::pair<ConfigurationObjects::PresenceDescriptor, bool>> descriptors;
};

// The maker of PresenceGroupDouble objects, kept like GroupDoubleFactory's.
class PresenceGroupDoubleFactory {
public:
    explicit PresenceGroupDoubleFactory(std::shared_ptr<CallJournal> journal) : journal_(std::move(journal)) {}
    ~PresenceGroupDoubleFactory() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (PresenceGroupDouble *group : made_) group->release();
    }
    PresenceGroupDoubleFactory(const PresenceGroupDoubleFactory &) = delete;
    PresenceGroupDoubleFactory &operator=(const PresenceGroupDoubleFactory &) = delete;

    std::function<Group *()> maker() {
        return [this]() -> Group * {
            auto *group = new PresenceGroupDouble(journal_);
            group->addRef();
            std::lock_guard<std::mutex> lock(mutex_);
            made_.push_back(group);
            return group;
        };
    }
    // The last double that took this id, or null.
    PresenceGroupDouble *find(const std::string &id) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            if ((*it)->id() == id) return *it;
        }
        return nullptr;
    }

private:
    std::shared_ptr<CallJournal> journal_;
    std::mutex mutex_;
    std::vector<PresenceGroupDouble *> made_;
};
