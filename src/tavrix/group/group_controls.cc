// Group control operations: mutes, receive tag and volume, receive audio
// rules, application RTP handlers, the presence descriptor and its group
// items, timeline events and PCM power tracking.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/engine_policy.h"
#include "config/group_rx_audio_rules.h"
#include "config/identity.h"
#include "config/json_text_reader.h"
#include "foundation/task_executor.h"
#include "foundation/timer_manager.h"
#include "foundation/utils_uuid.h"
#include "media/blob_packet.h"
#include "media/referenced_buffer.h"
#include "media/rtp_header_extension.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/group/group.h"
#include "tavrix/group/group_log.h"
#include "tavrix/group/i_group_engine.h"

namespace {

bool isAudioGroup(const ConfigurationObjects::Group &configuration) {
    return configuration.type == ConfigurationObjects::Group::gtAudio;
}

// The receive rules of a rules document; bad parts only leave fewer rules.
std::shared_ptr<Group::RxAudioRules> parseRxAudioRules(const std::string &rulesJson) {
    // Created before the parse, so text that is not valid JSON gives empty tables and not null.
    // setRules publishes whatever comes back, which means that a bad document clears the rules
    // that were in force.
    auto rules = std::make_shared<Group::RxAudioRules>();
    nlohmann::json root;
    if (!ConfigurationObjects::parseJsonText(rulesJson.data(), rulesJson.size(), root)) {
        return rules;
    }
    ConfigurationObjects::GroupRxAudioRules document;
    ConfigurationObjects::readRecord(root, document);
    for (const ConfigurationObjects::GroupRxAudioRule &element : document.rxAudio) {
        Group::RxAudioRule rule;
        rule.leftPercent = element.leftPerc;
        rule.rightPercent = element.rightPerc;
        rule.gainPercent = element.gainPerc;
        rule.muted = element.muted;
        const int mutedFlag = rule.muted ? 1 : 0;

        // The first selector present decides: alias, then node id, then ssrc. An element with
        // alias "BOB" and ssrc 7 goes into byAlias alone, so the ssrc is not used. Assignment by
        // key means that the later of two elements with the same selector wins.
        if (!element.alias.empty()) {
            // Talkers' aliases arrive as 16 space-padded bytes.
            std::string key = element.alias.substr(0, kHdrExtAliasSize);
            // getRxAudioTraits looks up the full alias field of the header, so the key must have
            // the same width. "BOB" becomes three letters and 13 spaces; a longer alias has
            // already been cut by substr.
            key.resize(kHdrExtAliasSize, ' ');
            rules->byAlias[key] = rule;
            GroupLog::debug("set audio traits %d/%d/%d/%d for alias '%s'", rule.leftPercent, rule.rightPercent,
                            rule.gainPercent, mutedFlag, key.c_str());
        } else if (!element.nodeId.empty()) {
            // A node id that is not one drops the element, ssrc or not.
            uint8_t id[Utils::kUuidSize] = {};
            if (!Utils::parseUuid(element.nodeId.c_str(), id)) continue;
            // The key is the raw bytes of the id, the form in which a talker's header carries it.
            // The length is passed explicitly because an id may hold zero bytes, which would
            // otherwise end the string early.
            rules->byNodeId[std::string(reinterpret_cast<const char *>(id), sizeof(id))] = rule;
            GroupLog::debug("set audio traits %d/%d/%d/%d for nodeId '%s'", rule.leftPercent, rule.rightPercent,
                            rule.gainPercent, mutedFlag, element.nodeId.c_str());
        } else if (element.ssrc != 0) {
            rules->bySsrc[element.ssrc] = rule;
            GroupLog::debug("set audio traits %d/%d/%d/%d for ssrc %u", rule.leftPercent, rule.rightPercent,
                            rule.gainPercent, mutedFlag, element.ssrc);
        }
    }
    return rules;
}

} // namespace

// Shared body of the four mute methods: flag is the field to change, and event is the notification
// to raise on the engine. A group of another type is refused with nothing changed. Setting a flag
// to the value it already has still publishes and notifies.
bool Group::changeMute(bool &flag, bool muted, const char *refusal,
                       void (IGroupNotifications::*event)(const char *, const char *)) {
    if (!isAudioGroup(configuration_)) {
        GroupLog::warning(refusal);
        return false;
    }
    // The flag changes first, so that the published copy, the presence update and the event all
    // follow the new state.
    flag = muted;
    publishRxAudioState();
    if (engine_ != nullptr) {
        engine_->updatePresenceForGroup(id_);
        (engine_->*event)(id_.c_str(), nullptr);
    }
    return true;
}

bool Group::muteRx() {
    return changeMute(configuration_.audio.outputMuted, true, "failed to mute rx - not an audio group",
                      &IGroupNotifications::onGroupRxMuted);
}

bool Group::unmuteRx() {
    return changeMute(configuration_.audio.outputMuted, false, "failed to unmute rx - not an audio group",
                      &IGroupNotifications::onGroupRxUnmuted);
}

// Transmit mute lives in txMuted_, apart from the configuration, whereas receive mute is stored in
// configuration_.audio.outputMuted. publishRxAudioState copies the latter but not txMuted_, so
// audio threads learn nothing about transmit mute from it.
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
    // Stored as well as handed to the present processors, because setUpNewInboundProcessor reads
    // rxTag_ for each talker that appears or comes back later.
    rxTag_ = tag;
    // Processors made later take rxTag_ when they are set up.
    for (auto &entry : inboundProcessors_) entry.second->setRxTag(tag);
    return true;
}

bool Group::setRxVolume(int32_t left, int32_t right) {
    if (!isAudioGroup(configuration_)) {
        GroupLog::warning("failed to set rx volume - not an audio group");
        return false;
    }
    // These levels are what getRxAudioDefaults reports once they are published. A talker matched
    // by a rule gets the rule's own percentages from getRxAudioTraits instead.
    configuration_.audio.outputLevelLeft = left;
    configuration_.audio.outputLevelRight = right;
    publishRxAudioState();
    if (engine_ != nullptr) engine_->onGroupRxVolumeChanged(id_.c_str(), left, right, nullptr);
    return true;
}

// Replaces the whole rule set; nothing of the former one is merged in. There is no check of the
// group type, and the result is true even when the document could not be parsed.
bool Group::setRules(const std::string &rulesJson) {
    // Audio threads keep the tables they hold until they let go of them.
    setRxAudioRules(parseRxAudioRules(rulesJson));
    return true;
}

// Claims a payload type for the application. dispatchToRtpHandler asks just whether the id is
// present, so registering it twice has the effect of once, and a single unregister ends it. It
// compares with the 7-bit RTP payload type, so an id above 127 matches no datagram.
bool Group::registerRtpHandler(uint16_t payloadId) {
    if (!isAudioGroup(configuration_)) {
        GroupLog::warning("failed to register payload id - not an audio group");
        return false;
    }
    rtpHandlerPayloadIds_.insert(payloadId);
    // The set must be changed before this call, here and in unregisterRtpHandler, so that the rule
    // is published from the new contents.
    publishReaderShedRule();
    return true;
}

bool Group::unregisterRtpHandler(uint16_t payloadId) {
    if (!isAudioGroup(configuration_)) {
        GroupLog::warning("failed to unregister payload id - not an audio group");
        return false;
    }
    rtpHandlerPayloadIds_.erase(payloadId);
    publishReaderShedRule();
    return true;
}

// Takes over the fields the application supplies, one by one. Assigning the whole descriptor would
// overwrite the node id, which keys this node's own table entry, and the group items kept by
// updatePresenceGroupItem.
bool Group::updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor &descriptor, bool sendNow) {
    if (configuration_.type != ConfigurationObjects::Group::gtPresence) {
        GroupLog::error("failed to update presence descriptor - not a presence group");
        return false;
    }
    // A listen-only group answers with success, yet neither stores the descriptor nor sends it.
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
    if (sendNow) sendPresence();
    return true;
}

// Inserts or replaces by groupId, so the descriptor gets no second item for the same group through
// this method. Groups of other types ignore the call.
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
    // reduceImmediacy holds back the early announcement to other nodes but not the local report:
    // the engine hears of the changed item through reportOwnPresence either way.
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
    if (it != items.end()) items.erase(it);
    // Runs even when no item matched, and does not look at reduceImmediacy, unlike the update
    // above. schedulePresenceAnnouncement still applies its own minimum interval.
    schedulePresenceAnnouncement();
    reportOwnPresence();
}

void Group::updateTimelineEvent(const std::string &, const uint8_t *, size_t) {
    GroupLog::error("updateTimelineEvent is not supported at this time");
}

void Group::deleteTimelineEvent(const std::string &) {
    GroupLog::error("deleteimelineEvent is not supported at this time");
}

void Group::setPcmPowerTrackingIn(bool on) { pcmPowerIn_.setOn(on); }
void Group::setPcmPowerTrackingOut(bool on) { pcmPowerOut_.setOn(on); }
double Group::getPcmPowerIn() const { return pcmPowerIn_.average(); }
double Group::getPcmPowerOut() const { return pcmPowerOut_.average(); }
void Group::trackPcmPowerIn(const int16_t *samples, size_t count) { pcmPowerIn_.add(samples, count); }
void Group::trackPcmPowerOut(const int16_t *samples, size_t count) { pcmPowerOut_.add(samples, count); }

// The processor is not used: samples from the group's different talkers feed the same meter, the
// one getPcmPowerOut averages.
void Group::onAudioHandedOut(InboundRtpProcessor *, const int16_t *samples, size_t count) {
    trackPcmPowerOut(samples, count);
}
