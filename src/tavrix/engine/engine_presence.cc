// The Engine's presence work (the item each group contributes to the presence
// groups, the node's own descriptor), group adverts and platform service
// notices for the discovery manager, the host's platform change notices, the
// mission id, the audio device refresh and a few small services the groups and
// audio code use from their own threads.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/group.h"
#include "config/json_text_reader.h"
#include "config/list_of_audio_device_descriptor.h"
#include "config/presence_descriptor.h"
#include "foundation/utils_text.h"
#include "platform/platform.h"
#include "tavrix/codecs/audio_entity.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/engine_globals.h"
#include "tavrix/engine/engine_log.h"
#include "discovery/i_discovery_manager.h"
#include "tavrix/engine/i_engine_notifications.h"
#include "tavrix/group/group.h"

namespace {

constexpr const char *kNetworkSystemOffline = "TAVRIX_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE";
constexpr const char *kNetworkSystemOnline = "TAVRIX_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE";
constexpr const char *kAudioSessionRecapture = "TAVRIX_PLATFORM_CHANGE_APP_AUDIO_SESSION_RECAPTURE";
constexpr const char *kNullMissionId = "{00000000-0000-0000-0000-000000000000}";

// Status bits of a presence group item.
constexpr uint16_t kItemJoined = 1;
constexpr uint16_t kItemConnected = 2;
constexpr uint16_t kItemAudioMuted = 4;

// Turns null into an empty string and takes a copy, so a queued task does not depend on the
// caller's pointer staying valid after the call returns.
std::string copyText(const char *text) { return text != nullptr ? text : ""; }

// Builds the item from the group's state at the time of the call. An audio group that is joined,
// connected and muted in either direction gets 1 | 2 | 4 = 7. A group of another type in the same
// state gets 3, because the alias and the mute bit are filled in for audio groups only.
ConfigurationObjects::PresenceDescriptorGroupItem presenceItemOf(const Group &group) {
    ConfigurationObjects::PresenceDescriptorGroupItem item;
    item.groupId = group.id();
    const bool audio = group.type() == ConfigurationObjects::Group::gtAudio;
    if (audio) item.alias = group.alias();
    uint16_t status = 0;
    if (group.isJoined()) status |= kItemJoined;
    if (group.isConnected()) status |= kItemConnected;
    if (audio && (group.isRxMuted() || group.isTxMuted())) status |= kItemAudioMuted;
    item.status = status;
    return item;
}

}  // namespace

// ---- presence ----

void Engine::updatePresenceForGroup(const std::string &id) {
    // The task carries the id rather than a Group pointer, because the group may be gone by the
    // time the task runs; it is then skipped.
    engineMainQ_->submit("updatePresenceForGroup", [this, id] {
        Group *described = findGroup(id);
        if (described == nullptr) return;
        const ConfigurationObjects::PresenceDescriptorGroupItem item = presenceItemOf(*described);
        for (const auto &entry : presenceGroups_) {
            // The keys of presenceGroups_ are group ids, so each presence group receives the item
            // only if the described group names it as an affinity.
            if (described->hasPresenceGroupAffinity(entry.first)) entry.second->updatePresenceGroupItem(item);
        }
    });
}

// The result is true whatever becomes of the update: parsing happens later on engineMainQ, and a
// bad descriptor shows up only in the debug log.
bool Engine::updatePresenceDescriptor(const char *groupId, const char *descriptorJson, bool sendNow) {
    engineMainQ_->submit("updatePresenceDescriptor",
                         [this, id = copyText(groupId), json = copyText(descriptorJson), sendNow] {
                             updatePresenceDescriptorTask(id, json, sendNow);
                         });
    return true;
}

// An empty groupId, which is also what a null one became, addresses every presence group. A
// non-empty id that matches none changes nothing, and does not fall back to all of them.
void Engine::updatePresenceDescriptorTask(const std::string &groupId, const std::string &descriptorJson,
                                          bool sendNow) {
    try {
        ConfigurationObjects::PresenceDescriptor descriptor;
        if (!descriptor.deserialize(descriptorJson.c_str())) {
            EngineLog::debug("updatePresenceDescriptor exception detected");
            return;
        }
        if (!groupId.empty()) {
            auto it = presenceGroups_.find(groupId);
            if (it != presenceGroups_.end()) it->second->updatePresenceDescriptor(descriptor, sendNow);
            return;
        }
        for (const auto &entry : presenceGroups_) entry.second->updatePresenceDescriptor(descriptor, sendNow);
    } catch (...) {
        // Presence groups updated before the exception keep the new descriptor; the rest of the
        // walk is abandoned.
        EngineLog::debug("updatePresenceDescriptor exception detected");
    }
}

// ---- adverts and platform services for the discovery manager ----

void Engine::advertiseGroup(const char *groupId, int32_t groupType, const char *rxAddress, int32_t rxPort,
                            const char *txAddress, int32_t txPort) {
    std::string id = copyText(groupId);
    EngineLog::debug("{%p} advertiseGroup %s", static_cast<void *>(this), Utils::logSafe(id).c_str());
    engineMainQ_->submit("advertiseGroup", [this, id = std::move(id), groupType, rx = copyText(rxAddress), rxPort,
                                            tx = copyText(txAddress), txPort] {
        // Both checks belong inside the task, since the group or the manager may disappear between
        // the call and its turn on the queue. Withdrawing an advert makes no such group check, so
        // it still reaches the manager after the group has been removed.
        if (findGroup(id) == nullptr || discoveryManager_ == nullptr) return;
        discoveryManager_->advertiseGroup(id, groupType, rx, rxPort, tx, txPort);
    });
}

void Engine::unadvertiseGroup(const char *groupId) {
    std::string id = copyText(groupId);
    EngineLog::debug("{%p} unadvertiseGroup %s", static_cast<void *>(this), Utils::logSafe(id).c_str());
    withDiscoveryManager("unadvertiseGroup", [id](IDiscoveryManager &manager) { manager.unadvertiseGroup(id); });
}

// Runs the call on engineMainQ and tests the manager there, not on the caller's thread. The call
// outlives the function that submits it, so it must capture its data by value, as the callers here
// do with copied strings.
void Engine::withDiscoveryManager(const char *name, std::function<void(IDiscoveryManager &)> call) {
    engineMainQ_->submit(name, [this, call = std::move(call)] {
        // Missing after the clean-up: the notice has nowhere to go.
        if (discoveryManager_ != nullptr) call(*discoveryManager_);
    });
}

void Engine::platformServiceDiscovered(const char *serviceId, const char *serviceJson) {
    withDiscoveryManager("platformServiceDiscovered",
                         [id = copyText(serviceId), json = copyText(serviceJson)](IDiscoveryManager &manager) {
                             manager.platformServiceDiscovered(id, json);
                         });
}

void Engine::platformServiceRediscovered(const char *serviceId, const char *serviceJson) {
    withDiscoveryManager("platformServiceRediscovered",
                         [id = copyText(serviceId), json = copyText(serviceJson)](IDiscoveryManager &manager) {
                             manager.platformServiceRediscovered(id, json);
                         });
}

void Engine::platformServiceUndiscovered(const char *serviceId) {
    withDiscoveryManager("platformServiceUndiscovered", [id = copyText(serviceId)](IDiscoveryManager &manager) {
        manager.platformServiceUndiscovered(id);
    });
}

// ---- platform changes ----

void Engine::platformNotifyChanges(const char *changesJson) {
    engineMainQ_->submit("platformNotifyChanges",
                         [this, json = copyText(changesJson)] { platformNotifyChangesTask(json); });
}

// Runs on engineMainQ and applies the names in array order, so an offline name followed by an
// online one notifies each link twice and leaves the engine online. Text that does not parse, or
// is not an array, changes nothing.
void Engine::platformNotifyChangesTask(const std::string &changesJson) {
    try {
        nlohmann::json changes;
        if (!ConfigurationObjects::parseJsonText(changesJson.data(), changesJson.size(), changes)) {
            EngineLog::error("exception in platformNotifyChanges!");
            return;
        }
        if (!changes.is_array()) {
            EngineLog::error("platformNotifyChanges was not passed an array '%s'", changesJson.c_str());
            return;
        }
        for (const auto &element : changes) {
            // Throws for an element that is not a string; the ones before it
            // stay applied.
            const std::string name = element.get<std::string>();
            EngineLog::debug("platformNotifyChanges '%s'", Utils::logSafe(name).c_str());
            const bool offline = name == kNetworkSystemOffline;
            if (offline || name == kNetworkSystemOnline) {
                // The shared flag is set before the links are told, so a link that reads it while
                // handling the notice sees the new state.
                engineGlobals().networkSystemOnline = !offline;
                for (const auto &link : relayLinks_) link->onNetworkConnectivityChanged(!offline);
            }
            // Every name is passed on here, including those this function handles itself and those
            // it does not recognise.
            platformNotifyAppStateChange(name.c_str());
            if (name == kAudioSessionRecapture) {
                EngineLog::debug("{%p} recaptureAudioDevices", static_cast<void *>(this));
                recaptureAudioDevices();
            }
        }
    } catch (...) {
        EngineLog::error("exception in platformNotifyChanges!");
    }
}

void Engine::recaptureAudioDevices() {
    // engineMainQ alone changes the open maps, so walking them here needs no
    // lock; the devices are held by the maps for the walk's duration.
    for (const auto &entry : openAudioInputs_) {
        // An entry may hold no device, in which case it is skipped.
        if (AudioEntity *device = entry.second.device()) device->recapture();
    }
    for (const auto &entry : openAudioOutputs_) {
        if (AudioEntity *device = entry.second.device()) device->recapture();
    }
}

// ---- mission id, audio refresh and inbound processors ----

void Engine::setMissionId(const char *missionId) {
    // Only a null pointer selects the all-zero id; an empty string is stored as it is. The task
    // can take this local by reference because submitAndWait keeps the caller here until it has
    // run.
    std::string id = missionId != nullptr ? missionId : kNullMissionId;
    // A stopped engine's queue refuses tasks and runs none, so the caller
    // may store it itself.
    if (!engineMainQ_->submitAndWait("setMissionId", [this, &id] { missionId_ = id; })) missionId_ = id;
}

// The result comes from submitting the task, so it does not say that the refresh has finished. The
// new list reaches the subscriber as JSON once the task has rebuilt it.
bool Engine::refreshAudioDevices() {
    return engineMainQ_->submit("refreshAudioDevices", [this] {
        EngineLog::debug("refreshAudioDevices");
        buildAudioDeviceList(false);
        std::string json;
        {
            // The lock covers copying and serializing the descriptors, and the block ends before
            // the subscriber is called, so this lock is not held during the callback.
            std::lock_guard<std::recursive_mutex> lock(deviceMutex_);
            ConfigurationObjects::ListOfAudioDeviceDescriptor list;
            for (const auto &entry : audioDevices_) list.list.push_back(entry.second->descriptor);
            json = list.serialize(-1);
        }
        // Already on engineMainQ, where the subscribers are called.
        if (engineSubscriber_ != nullptr) engineSubscriber_->onEngineAudioDevicesRefreshed(json.c_str());
    });
}

// Hands the notice over to engineMainQ, so the group is found and told there rather than on the
// notifying thread. A group removed in the meantime gives a warning and the notice is dropped.
void Engine::onNotifyGroupInboundRtpProcessorDrained(const char *groupId, uint32_t ssrc) {
    engineMainQ_->submit("onNotifyGroupInboundRtpProcessorDrained", [this, id = copyText(groupId), ssrc] {
        Group *group = findGroup(id);
        if (group == nullptr) {
            EngineLog::warning("onNotifyInboundRtpProcessorDrained '%s' not found", Utils::logSafe(id).c_str());
            return;
        }
        EngineLog::debug("onNotifyInboundRtpProcessorDrained on group '%s' for ssrc %u", Utils::logSafe(id).c_str(),
                         ssrc);
        group->notifyInboundRtpProcessorDrained(ssrc);
    });
}

// ---- caller-thread services ----

void Engine::enableWatchdog(bool on) {
    // The setting goes to both queues, so they are switched together.
    engineMainQ_->setWatchdogEnabled(on);
    slowIo_->setWatchdogEnabled(on);
}

ReferencedBuffer *Engine::allocateInboundPacketBuffer(const uint8_t *bytes, size_t length) {
    return inboundPacketBufferPool_.acquire(bytes, length);
}

// The pool measures in bytes while the caller counts samples: 160 samples ask for 320 bytes. The
// samples are handed over in the machine's own byte order.
ReferencedBuffer *Engine::allocateInputAudioBuffer(const int16_t *samples, size_t sampleCount) {
    return inputAudioBufferPool_.acquire(reinterpret_cast<const uint8_t *>(samples), sampleCount * sizeof(int16_t));
}
