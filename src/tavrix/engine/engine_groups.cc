// Group creation, joining, leaving and deletion, and the bulk tasks of the
// stop path. Every task here runs on engineMainQ, which owns the group table.

#include <exception>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/group.h"
#include "config/settings_without_effect.h"
#include "tavrix/codecs/rtp_payload_manager.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/engine_group_detail.h"
#include "tavrix/engine/engine_log.h"
#include "tavrix/engine/i_timeline_manager.h"
#include "tavrix/group/group.h"

std::string creationDetailText(const char *member, const std::string &id, int32_t status) {
    nlohmann::json detail = nlohmann::json::object();
    detail[member] = {{"id", id}, {"status", status}};
    return ConfigurationObjects::dumpJsonText(detail, -1);
}

namespace {

// The longest a bulk leave or delete task works before it queues the rest.
constexpr int64_t kBulkGroupSliceMs = 50;

// A creation step that failed: its status and the reason for the failure
// line, never empty (a step that wrote its own error line first gives its
// gist again).
struct CreationFailure {
    int32_t status;
    std::string reason;
};

}  // namespace

void Engine::createGroup(const char *json) {
    std::string text = json != nullptr ? json : "";
    if (apiArgumentLogger_) apiArgumentLogger_("void __cdecl Engine::createGroup(const char *)", "Group", text.c_str());
    engineMainQ_->submit("createGroup", [this, text] { createGroupTask(text, GroupOrigin::host); });
}

void Engine::deleteGroup(const char *id) {
    std::string copy = id != nullptr ? id : "";
    engineMainQ_->submit("deleteGroup", [this, copy] { deleteGroupTask(copy); });
}

void Engine::joinGroup(const char *id) {
    std::string copy = id != nullptr ? id : "";
    engineMainQ_->submit("joinGroup", [this, copy] { joinGroupTask(copy); });
}

void Engine::leaveGroup(const char *id) {
    std::string copy = id != nullptr ? id : "";
    engineMainQ_->submit("leaveGroup", [this, copy] { leaveGroupTask(copy); });
}

namespace {

// A group made from a discovered asset may fail once per announcement a
// stranger sends: its lines are held back per window. A host's own request
// gets each of its lines.
template <class... Args> void logCreationError(bool discovered, const char *format, Args... args) {
    if (discovered) {
        EngineLog::errorRepeated(format, args...);
    } else {
        EngineLog::error(format, args...);
    }
}

template <class... Args> void logCreationWarning(bool discovered, const char *format, Args... args) {
    if (discovered) {
        EngineLog::warningRepeated(format, args...);
    } else {
        EngineLog::warning(format, args...);
    }
}

// Why Group::configure refused, by the status it reported, for the failure
// line; the group's own error line before it says more.
std::string configureRefusal(int32_t status) {
    switch (status) {
        case -6:
            return "the group cannot set up its payload encryption (\"cryptoPassword\")";
        case -8:
            return "the group cannot open its audio output device";
        case -11:
            return "the group's application transport (\"appTransport\") is enabled without an id";
        default:
            return "the group refused its configuration (status " + std::to_string(status) + ")";
    }
}

// The encoder a "txAudio" read without "encoder" names: the one an audio
// group that names no codec transmits with.
ConfigurationObjects::TxAudio::TxCodec defaultTxEncoder() {
    ConfigurationObjects::TxAudio read;
    ConfigurationObjects::readRecord(nlohmann::json::object(), read);
    return read.encoder;
}

}  // namespace

Group *Engine::findGroup(const std::string &id) const {
    auto it = groups_.find(id);
    return it != groups_.end() ? it->second : nullptr;
}

void Engine::createGroupTask(const std::string &json, GroupOrigin origin) {
    const bool discovered = origin == GroupOrigin::discovery;
    std::string id;
    int32_t status = 0;
    Group *group = nullptr;
    auto destroyPartialGroup = [&group] {
        if (group != nullptr) group->release();
        group = nullptr;
    };
    auto reportFailure = [&] {
        if (groupSubscriber_ != nullptr) {
            const std::string detail = creationDetailText("groupCreationDetail", id, status);
            groupSubscriber_->onGroupCreateFailed(id.c_str(), detail.c_str());
        }
    };
    // Something threw (an allocation, a reader): the line says what.
    auto failAfterThrow = [&](const char *what) {
        const std::string why = what != nullptr && what[0] != '\0' ? Utils::logSafe(what) : "an exception";
        destroyPartialGroup();
        if (status == 1) {
            // Created and reported; a later step threw.
            logCreationError(discovered, "createGroup/group '%s' was created, but a later step failed: %s",
                             Utils::logSafe(id).c_str(), why.c_str());
            return;
        }
        logCreationError(discovered, "createGroup/failed configuration: %s", why.c_str());
        reportFailure();
    };
    try {
        auto fail = [](int32_t code, std::string reason) { throw CreationFailure{code, std::move(reason)}; };
        try {
            if (json.empty()) fail(-1, "createGroup/empty configuration");
            ConfigurationObjects::Group configuration;
            if (!configuration.deserialize(json.c_str())) fail(-5, "cannot deserialize group object");
            ConfigurationObjects::warnSettingsWithoutEffect(ConfigurationObjects::settingsWithoutEffect(configuration),
                                                            kEngineLogTag,
                                                            "group '" + Utils::logSafe(configuration.id) + "'");
            if (!configuration.rtpProfileGiven) configuration.rtpProfile = policy_.networking.rtpProfile;
            id = configuration.id;
            if (!configuration.zuvanpoints.empty() && !configuration.zuvanpointCluster.zuvanpoints.empty()) {
                fail(-2, "cannot have zuvanpoints and zuvanpointCluster");
            }
            if (configuration.stickyTidHangSecs < 1) {
                configuration.stickyTidHangSecs = policy_.internals.stickyTidHangSecs;
            }
            if (groups_.count(id) != 0) {
                logCreationError(discovered, "createGroup/group '%s' already exists", Utils::logSafe(id).c_str());
                fail(-3, "group '" + id + "' already exists");
            }
            if (configuration.type == ConfigurationObjects::Group::gtAudio) {
                auto &audio = configuration.audio;
                auto bind = [this](const std::string &hardwareId, int32_t direction, int32_t &deviceId) {
                    std::lock_guard<std::recursive_mutex> lock(deviceMutex_);
                    for (const auto &entry : audioDevices_) {
                        const auto &d = entry.second->descriptor;
                        if (static_cast<int32_t>(d.direction) == direction && d.hardwareId == hardwareId) {
                            deviceId = d.deviceId;
                            return true;
                        }
                    }
                    return false;
                };
                if (!audio.inputHardwareId.empty() && !bind(audio.inputHardwareId, 1, audio.inputId)) {
                    fail(-12, "audio input device not found in registry");
                }
                if (!audio.outputHardwareId.empty() && !bind(audio.outputHardwareId, 2, audio.outputId)) {
                    fail(-13, "audio output device not found in registry");
                }
            }

            if (factories_.makeGroup) group = factories_.makeGroup();
            if (group == nullptr) fail(0, "this build has no group implementation");
            group->addRef();
            group->setTaskQueue(engineMainQ_.get());
            group->setEngine(this);
            group->setId(id);

            if (configuration.interfaceName.empty()) configuration.interfaceName = policy_.networking.defaultNic;

            if (configuration.type == ConfigurationObjects::Group::gtAudio) {
                auto &tx = configuration.txAudio;
                if (payloadManager_ == nullptr) fail(-9, "no codec registry");
                // No "txAudio" at all leaves encoder 0, which names no codec:
                // such a group, like one whose "txAudio" leaves "encoder"
                // out, takes the documented default. Without a codec it could
                // not be configured, transmit enabled or not: the group
                // makes the encoder of what a bridge feeds it from it.
                const bool namesNoCodec =
                    tx.encoder == ConfigurationObjects::TxAudio::ctUnknown && tx.encoderName.empty();
                if (namesNoCodec) tx.encoder = defaultTxEncoder();
                const std::string named = namesNoCodec ? "the default txAudio encoder " : "txAudio encoder ";
                if (tx.enabled && !payloadManager_->isSupportedEncoder(tx.encoder)) {
                    logCreationError(discovered, "encoder %d is not supported on this platform",
                                     static_cast<int>(tx.encoder));
                    fail(-9, named + std::to_string(tx.encoder) + " is not supported on this platform");
                }
                tx.resolvedCodecId = static_cast<int32_t>(payloadManager_->resolveCodecId(tx.encoder, tx.encoderName));
                if (tx.resolvedCodecId == 0) {
                    logCreationError(discovered, "unsupported audio encoder %d/%s", static_cast<int>(tx.encoder),
                                     Utils::logSafe(tx.encoderName).c_str());
                    fail(-9, named + std::to_string(tx.encoder) + " with the name '" + tx.encoderName +
                                 "' is no codec of this engine");
                }
            }

            int32_t reason = 0;
            if (!group->configure(configuration, &reason)) fail(reason, configureRefusal(reason));

            const bool relayed =
                !configuration.zuvanpoints.empty() || !configuration.zuvanpointCluster.zuvanpoints.empty();
            if (relayed) {
                std::string why;
                if (!attachRelayLink(*group, configuration, origin, why)) fail(0, why);
            }
            // A group no join can connect directly is still made: it may be
            // bridged, configured, queried or deleted, and the reason comes
            // again with onGroupConnectFailed at each join. A relay group
            // uses its direct path only to fail over.
            const bool failsOver = configuration.enableMulticastFailover && !policy_.networking.preventMulticastFailover;
            const std::string addressProblem = Group::directAddressProblem(configuration);
            if (!addressProblem.empty() && (!relayed || failsOver)) {
                logCreationWarning(discovered, "createGroup/group '%s' is created, but %s: %s cannot connect it",
                                   Utils::logSafe(id).c_str(), addressProblem.c_str(),
                                   relayed ? "a multicast failover" : "a join");
            }
        } catch (const CreationFailure &failure) {
            status = failure.status;
            logCreationError(discovered, "createGroup/failed configuration: %s", Utils::logSafe(failure.reason).c_str());
            destroyPartialGroup();
            reportFailure();
            return;
        }

        groups_[id] = group;
        addGroupSlot(id, group);
        group->setHousekeepingList(&housekeepingList_);
        if (group->type() == ConfigurationObjects::Group::gtPresence) presenceGroups_[id] = group;
        group = nullptr;
        status = 1;
        EngineLog::debug("createGroup/created group '%s'", Utils::logSafe(id).c_str());
        if (groupSubscriber_ != nullptr) {
            const std::string detail = creationDetailText("groupCreationDetail", id, status);
            groupSubscriber_->onGroupCreated(id.c_str(), detail.c_str());
        }
        updatePresenceForGroup(id);
        rebuildBridgingAround({id});
    } catch (const std::exception &thrown) {
        failAfterThrow(thrown.what());
    } catch (...) {
        failAfterThrow("an exception of unknown type");
    }
}

void Engine::joinGroupTask(const std::string &id) {
    Group *group = findGroup(id);
    if (group == nullptr) {
        EngineLog::warning("joinGroup/group '%s' not found", Utils::logSafe(id).c_str());
        if (groupSubscriber_ != nullptr) groupSubscriber_->onGroupJoinFailed(id.c_str(), nullptr);
        return;
    }
    EngineLog::debug("joinGroup/joining group '%s'", Utils::logSafe(id).c_str());
    group->join();
}

void Engine::leaveGroupTask(const std::string &id) {
    Group *group = findGroup(id);
    if (group == nullptr) {
        EngineLog::debug("leaveGroup/group '%s' not found", Utils::logSafe(id).c_str());
        return;
    }
    EngineLog::debug("leaveGroup/leaving group '%s'", Utils::logSafe(id).c_str());
    group->leave(true);
    // The group's own onGroupLeft arrives later and then finds the mark
    // clear, so the host hears exactly one.
    if (group->joinReported != 0) {
        group->joinReported = 0;
        if (groupSubscriber_ != nullptr) groupSubscriber_->onGroupLeft(id.c_str(), nullptr);
    }
}

void Engine::leaveAllGroupsNow() {
    for (const auto &id : groupIdsInTableOrder()) leaveGroupTask(id);
}

std::vector<std::string> Engine::groupIdsInTableOrder() const {
    std::vector<std::string> ids;
    ids.reserve(groups_.size());
    for (const auto &entry : groups_) ids.push_back(entry.first);
    return ids;
}

void Engine::unlinkAllBridgedGroups() {
    // Every group goes: one reset each instead of a new topology per
    // deletion, after which no group is anybody's peer.
    for (const auto &entry : groups_) entry.second->resetBridging();
    bridgingAllReset_ = true;
}

std::shared_ptr<void> Engine::makeBulkGroupToken() {
    std::shared_ptr<BulkGroupCounter> counter = bulkGroupCounter_;
    {
        std::lock_guard<std::mutex> lock(counter->mutex);
        counter->outstanding += 1;
    }
    return std::shared_ptr<void>(nullptr, [counter](void *) {
        std::lock_guard<std::mutex> lock(counter->mutex);
        counter->outstanding -= 1;
        if (counter->outstanding == 0) counter->done.notify_all();
    });
}

void Engine::postBulkGroupWork(bool deleting) {
    // A task refused or dropped unrun takes its token with it.
    std::shared_ptr<void> token = makeBulkGroupToken();
    engineMainQ_->submit(deleting ? "deleteAllGroups" : "leaveAllGroups", [this, deleting, token]() mutable {
        BulkGroupWork work;
        work.deleting = deleting;
        work.token = std::move(token);
        bulkGroupWork_.push_back(std::move(work));
        // A slice already queued works on in order; starting another here
        // would let this request overtake the earlier one.
        if (!bulkGroupSliceQueued_) runBulkGroupWork();
    });
}

void Engine::waitForBulkGroupWork() {
    BulkGroupCounter &counter = *bulkGroupCounter_;
    std::unique_lock<std::mutex> lock(counter.mutex);
    counter.done.wait(lock, [&counter] { return counter.outstanding == 0; });
}

void Engine::runBulkGroupWork() {
    bulkGroupSliceQueued_ = false;
    const int64_t sliceEndMs = Utils::steadyNowMs() + kBulkGroupSliceMs;
    while (!bulkGroupWork_.empty()) {
        BulkGroupWork &work = bulkGroupWork_.front();
        if (!work.started) {
            work.started = true;
            work.ids = groupIdsInTableOrder();
            if (work.deleting) unlinkAllBridgedGroups();
        }
        while (work.next < work.ids.size()) {
            if (Utils::steadyNowMs() >= sliceEndMs) {
                const char *name = work.deleting ? "deleteAllGroups" : "leaveAllGroups";
                bulkGroupSliceQueued_ = engineMainQ_->submit(name, [this] { runBulkGroupWork(); });
                // A refusing queue is stopping: the stop deletes what is left.
                if (!bulkGroupSliceQueued_) bulkGroupWork_.clear();
                return;
            }
            const std::string &id = work.ids[work.next++];
            if (work.deleting) {
                deleteGroupTask(id);
            } else {
                leaveGroupTask(id);
            }
        }
        bulkGroupWork_.pop_front();
    }
}

void Engine::deleteGroupTask(const std::string &id) {
    auto it = groups_.find(id);
    if (it == groups_.end()) {
        EngineLog::debug("deleteGroup/group '%s' not found", Utils::logSafe(id).c_str());
        return;
    }
    Group *group = it->second;
    EngineLog::debug("deleteGroup/deleting group '%s'", Utils::logSafe(id).c_str());
    group->leave(false);
    // The mark goes with the group: a start passed on whose end the leave
    // did not report gets its end here, so that the host's one end per
    // start never goes with the group.
    if (group->txStartReported != 0) {
        group->txStartReported = 0;
        reportGroupTxEnded(id);
    }
    if (group->joinReported != 0) {
        group->joinReported = 0;
        if (groupSubscriber_ != nullptr) groupSubscriber_->onGroupLeft(id.c_str(), nullptr);
    }
    if (groupSubscriber_ != nullptr) groupSubscriber_->onGroupDisconnected(id.c_str(), nullptr);
    groups_.erase(it);
    removeGroupSlot(group);
    group->setHousekeepingList(nullptr);
    presenceGroups_.erase(id);
    // The deleted group lets go of its peers and its bridging timer (which
    // holds a reference on it); the remaining groups drop it before it can
    // be freed, since peers are held without a reference. After a bulk
    // reset nobody is anybody's peer and there is nothing to recompute.
    group->resetBridging();
    if (!bridgingAllReset_) rebuildBridgingAround(existingGroupIds(directBridgePeerIds(id)));
    releaseRelayLinksOfDeletedGroup(*group);
    if (timelineManager_ != nullptr) timelineManager_->saveGroupTimeline(id);
    for (const auto &entry : presenceGroups_) {
        if (group->hasPresenceGroupAffinity(entry.first)) entry.second->removePresenceGroupItem(id);
    }
    group->release();
    if (groupSubscriber_ != nullptr) groupSubscriber_->onGroupDeleted(id.c_str(), nullptr);
}

void Engine::deleteAllGroupsForStop() {
    const std::vector<std::string> ids = groupIdsInTableOrder();
    unlinkAllBridgedGroups();
    for (const auto &id : ids) deleteGroupTask(id);
}

void Engine::housekeepGroups() { housekeepingList_.housekeep(); }

void Engine::addGroupSlot(const std::string &id, Group *group) {
    uint32_t index = 0;
    if (!freeGroupSlots_.empty()) {
        index = freeGroupSlots_.back();
        freeGroupSlots_.pop_back();
    } else {
        index = static_cast<uint32_t>(groupSlotCount_++);
        if (index / kGroupSlotsPerChunk == groupSlotChunks_.size()) {
            groupSlotChunks_.push_back(std::make_unique<GroupSlot[]>(kGroupSlotsPerChunk));
        }
    }
    GroupSlot &slot = groupSlot(index);
    slot.group = group;
    slot.id = id;
    group->setTrafficStorage(&slot.traffic);
    groupSlotIndex_[group] = index;
}

void Engine::removeGroupSlot(Group *group) {
    auto it = groupSlotIndex_.find(group);
    if (it == groupSlotIndex_.end()) return;
    // The group may outlive its deletion (tasks hold it): its counters go
    // back with it.
    group->setTrafficStorage(nullptr);
    GroupSlot &slot = groupSlot(it->second);
    slot.group = nullptr;
    slot.id.clear();
    // A handle given out for the old group no longer matches the slot.
    ++slot.generation;
    if (slot.generation == 0) slot.generation = 1;
    freeGroupSlots_.push_back(it->second);
    groupSlotIndex_.erase(it);
}

uint64_t Engine::groupHandle(const Group *group, const GroupSlot **slot) const {
    auto it = groupSlotIndex_.find(group);
    if (it == groupSlotIndex_.end()) {
        *slot = nullptr;
        return 0;
    }
    *slot = &groupSlot(it->second);
    return (static_cast<uint64_t>((*slot)->generation) << 32) | (uint64_t{it->second} + 1);
}

const Engine::GroupSlot *Engine::groupSlotOfHandle(uint64_t handle, const char *id) const {
    const uint64_t number = handle & 0xffffffffu;
    if (number == 0 || number > groupSlotCount_) return nullptr;
    const GroupSlot &slot = groupSlot(number - 1);
    if (slot.group == nullptr || slot.generation != static_cast<uint32_t>(handle >> 32)) return nullptr;
    // The id is checked as well: a handle only ever stands for its own id.
    return slot.id == id ? &slot : nullptr;
}
