// Group control operations: mutes, receive tag and volume, receive audio
// rules, application RTP handlers, the presence descriptor and its group
// items, timeline events and PCM power tracking.

#include <algorithm>

#include "tavrix/engine.h"
#include "tavrix/group.h"
#include "tavrix/group_log.h"

namespace {

bool isAudioGroup(const ConfigurationObjects::Group &configuration) {
    return configuration.type == ConfigurationObjects::Group::gtAudio;
}

} // namespace

// Shared body of the four mute operations. The caller passes the flag to change by reference and
// the event as a member pointer, so one type check and one order of steps serve them all. The old
// value is not compared: muting twice raises the event twice and returns true both times.
bool Group::changeMute(bool &flag, bool muted, const char *refusal,
                       void (IGroupNotifications::*event)(const char *, const char *)) {
    if (!isAudioGroup(configuration_)) {
        GroupLog::warning(refusal);
        return false;
    }
    // Stored before the engine is called, so presence code or an event handler that reads the flag
    // finds the new value.
    flag = muted;
    if (engine_ != nullptr) {
        engine_->updatePresenceForGroup(id_);
        (engine_->*event)(id_.c_str(), nullptr);
    }
    return true;
}

bool Group::muteRx() {
    // The receive mute lives in the configuration itself, whereas the transmit mute below uses the
    // separate txMuted_ field; code that replaces configuration_ therefore affects only the
    // receive side.
    return changeMute(configuration_.audio.outputMuted, true, "failed to mute rx - not an audio group",
                      &IGroupNotifications::onGroupRxMuted);
}

bool Group::unmuteRx() {
    return changeMute(configuration_.audio.outputMuted, false, "failed to unmute rx - not an audio group",
                      &IGroupNotifications::onGroupRxUnmuted);
}

bool Group::muteTx() {
    return changeMute(txMuted_, true, "failed to mute tx - not an audio group", &IGroupNotifications::onGroupTxMuted);
}

bool Group::unmuteTx() {
    return changeMute(txMuted_, false, "failed to unmute tx - not an audio group",
                      &IGroupNotifications::onGroupTxUnmuted);
}

bool Group::setRxTag(uint16_t tag) {
    if (!isAudioGroup(configuration_)) {
        GroupLog::warning("failed to set rx tag - not an audio group");
        return false;
    }
    // Only the field changes here: no event is raised and presence is not refreshed, unlike the
    // mutes.
    rxTag_ = tag;
    return true;
}

bool Group::setRxVolume(int32_t left, int32_t right) {
    if (!isAudioGroup(configuration_)) {
        GroupLog::warning("failed to set rx volume - not an audio group");
        return false;
    }
    // Both levels are stored as given and reported with the same values, even when they equal the
    // old ones. Without an engine they are stored silently.
    configuration_.audio.outputLevelLeft = left;
    configuration_.audio.outputLevelRight = right;
    if (engine_ != nullptr) engine_->onGroupRxVolumeChanged(id_.c_str(), left, right, nullptr);
    return true;
}

bool Group::setRules(const std::string &) { return true; }

bool Group::registerRtpHandler(uint16_t payloadId) {
    if (!isAudioGroup(configuration_)) {
        GroupLog::warning("failed to register payload id - not an audio group");
        return false;
    }
    rtpHandlerPayloadIds_.insert(payloadId);
    return true;
}

bool Group::unregisterRtpHandler(uint16_t payloadId) {
    if (!isAudioGroup(configuration_)) {
        GroupLog::warning("failed to unregister payload id - not an audio group");
        return false;
    }
    // Erasing an id that was not registered changes nothing and still returns true; false means
    // only that this is not an audio group.
    rtpHandlerPayloadIds_.erase(payloadId);
    return true;
}

// Copies the descriptor field by field rather than as a whole, because groupAliases is maintained
// by updatePresenceGroupItem() and removePresenceGroupItem(). A plain assignment would overwrite
// those items with whatever the caller's descriptor holds.
bool Group::updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor &descriptor, bool sendNow) {
    if (configuration_.type != ConfigurationObjects::Group::gtPresence) {
        GroupLog::error("failed to update presence descriptor - not a presence group");
        return false;
    }
    // Success here does not mean the descriptor was stored: a listen-only group ignores it and
    // reports no error.
    if (configuration_.presence.listenOnly) return true;
    presenceDescriptor_.identity.userId = descriptor.identity.userId;
    presenceDescriptor_.identity.displayName = descriptor.identity.displayName;
    presenceDescriptor_.identity.avatar = descriptor.identity.avatar;
    presenceDescriptor_.comment = descriptor.comment;
    presenceDescriptor_.disposition = descriptor.disposition;
    presenceDescriptor_.location = descriptor.location;
    presenceDescriptor_.custom = descriptor.custom;
    presenceDescriptor_.connectivity = descriptor.connectivity;
    presenceDescriptor_.power = descriptor.power;
    // With sendNow false the new values are only kept, and nothing is scheduled from here.
    if (sendNow) sendPresence();
    return true;
}

// Items are keyed by groupId. A match is replaced in place, keeping its position, and an unknown
// id is appended, so repeated updates for one group do not pile up entries.
void Group::updatePresenceGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem &item) {
    if (configuration_.type != ConfigurationObjects::Group::gtPresence) return;
    std::vector<ConfigurationObjects::PresenceDescriptorGroupItem> &items = presenceDescriptor_.groupAliases;
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const ConfigurationObjects::PresenceDescriptorGroupItem &entry) {
                               return entry.groupId == item.groupId;
                           });
    if (it != items.end()) {
        *it = item;
    } else {
        items.push_back(item);
    }
    // reduceImmediacy suppresses just the scheduled announcement; the group's own presence is
    // still reported. removePresenceGroupItem() schedules regardless of this setting.
    if (!configuration_.presence.reduceImmediacy) schedulePresenceAnnouncement();
    reportOwnPresence();
}

void Group::removePresenceGroupItem(const std::string &groupId) {
    if (configuration_.type != ConfigurationObjects::Group::gtPresence) return;
    std::vector<ConfigurationObjects::PresenceDescriptorGroupItem> &items = presenceDescriptor_.groupAliases;
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const ConfigurationObjects::PresenceDescriptorGroupItem &entry) {
                               return entry.groupId == groupId;
                           });
    // An unknown id erases nothing, but the announcement and the report below still follow.
    // Erasing at end() would be undefined, hence the check.
    if (it != items.end()) items.erase(it);
    schedulePresenceAnnouncement();
    reportOwnPresence();
}

void Group::addTimelineEvent(const std::string &, const uint8_t *, size_t) {
    // No engine in this build hands groups a timeline.
    GroupLog::debug("addTimelineEvent");
}

void Group::updateTimelineEvent(const std::string &, const uint8_t *, size_t) {
    GroupLog::error("updateTimelineEvent is not supported at this time");
}

void Group::deleteTimelineEvent(const std::string &) {
    GroupLog::error("deleteimelineEvent is not supported at this time");
}

// The two switches are merely remembered: the power getters return 0.0 whether tracking is on or
// off.
void Group::setPcmPowerTrackingIn(bool on) { pcmPowerTrackingIn_ = on; }
void Group::setPcmPowerTrackingOut(bool on) { pcmPowerTrackingOut_ = on; }
double Group::getPcmPowerIn() const { return 0.0; }
double Group::getPcmPowerOut() const { return 0.0; }
void Group::trackPcmPowerIn(const int16_t *, size_t) {}
void Group::trackPcmPowerOut(const int16_t *, size_t) {}
