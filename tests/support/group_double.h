#pragma once

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/group.h"
#include "support/call_journal.h"
#include "tavrix/engine.h"
#include "tavrix/group.h"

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
    void setEngine(Engine *e) override { engine = e; }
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
    bool reconfigure(const ConfigurationObjects::Group &, int32_t *) override { return note("reconfigure"); }
    void addLeaf(Leaf *leaf, const std::string &missionId) override {
        leaves.push_back(leaf);
        leafMissionIds.push_back(missionId);
        note("addLeaf");
    }
    void collectLeaves(std::vector<Leaf *> &out) override { out.insert(out.end(), leaves.begin(), leaves.end()); }
    bool join() override;
    bool leave(bool report) override;
    void performHouseKeeping() override { note("performHouseKeeping"); }

    void resetBridging() override { peers.clear(); }
    void addBridgedGroup(Group *peer) override { peers.push_back(peer); }
    // Ids of the current peers, in the order given.
    std::vector<std::string> peerIds() const;

    bool beginTx(int32_t, uint32_t) override { return note("beginTx"); }
    bool beginTxAdvanced(const std::string &, bool) override { return note("beginTxAdvanced"); }
    bool endTx(int32_t) override { return note("endTx"); }
    bool muteRx() override { return note("muteRx"); }
    bool unmuteRx() override { return note("unmuteRx"); }
    bool muteTx() override { return note("muteTx"); }
    bool unmuteTx() override { return note("unmuteTx"); }
    bool setRxTag(uint16_t) override { return note("setRxTag"); }
    bool setRxVolume(int32_t, int32_t) override { return note("setRxVolume"); }
    bool setRules(const std::string &) override { return note("setRules"); }
    void setPcmPowerTrackingIn(bool on) override { trackerIn = on; }
    void setPcmPowerTrackingOut(bool on) override { trackerOut = on; }
    double getPcmPowerIn() const override { return 0.0; }
    double getPcmPowerOut() const override { return 0.0; }

    bool sendBlob(uint8_t *bytes, size_t, const std::string &, bool release, bool) override {
        return sent(bytes, release, "sendBlob");
    }
    bool sendRaw(uint8_t *bytes, size_t, const std::string &, bool release, bool) override {
        return sent(bytes, release, "sendRaw");
    }
    bool sendRtp(uint8_t *bytes, size_t, const std::string &, bool release) override {
        return sent(bytes, release, "sendRtp");
    }
    bool registerRtpHandler(uint16_t) override { return note("registerRtpHandler"); }
    bool unregisterRtpHandler(uint16_t) override { return note("unregisterRtpHandler"); }
    void requestStatsReport() override { note("requestStatsReport"); }
    void requestHealthReport() override { note("requestHealthReport"); }
    void requestTimelineReport(const std::string &) override { note("requestTimelineReport"); }
    void addTimelineEvent(const std::string &, const uint8_t *, size_t) override { note("addTimelineEvent"); }
    void updateTimelineEvent(const std::string &, const uint8_t *, size_t) override { note("updateTimelineEvent"); }
    void deleteTimelineEvent(const std::string &) override { note("deleteTimelineEvent"); }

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

    // Scripted configure answer.
    bool configureResult = true;
    int32_t configureReason = 0;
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
    // The configuration the Engine completed and handed over.
    std::shared_ptr<ConfigurationObjects::Group> configured;

private:
    bool note(const std::string &operation) const {
        journal_->add(id_ + "." + operation);
        return true;
    }
    bool sent(uint8_t *bytes, bool release, const char *operation) {
        if (release) delete[] bytes;
        return note(operation);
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
