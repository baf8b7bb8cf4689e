/*
 * Ties a group's configuration to JSON through one table, which serialize and deserialize share.
 * Plain members need only a key and perhaps a default; helper functions replace the read, write or
 * reset step where the outcome depends on other members. rtpProfileGiven links the two directions:
 * reading records whether the text named a profile, and writing consults it. The example flag
 * overrides the omissions, so an example shows the profile and both relay sections.
 */
#include "config/group.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

namespace {

// "rtpProfile" is read whenever present and written back only when the input
// named one, so a group's text does not grow a profile it never had.
FieldEntry<Group> rtpProfileEntry() {
    FieldEntry<Group> entry = field("rtpProfile", &Group::rtpProfile);
    entry.read = [](Group &record, const Json &json) {
        const Json *value = binding::findKey("rtpProfile", json);
        // Assigned on every read, so a re-read without the key also stops the profile from being
        // written. The flag needs a profile that was read successfully; a failed one leaves it
        // false but does not fail the group, because the step returns true.
        record.rtpProfileGiven = value != nullptr && readRecord(*value, record.rtpProfile);
        return true;
    };
    entry.write = [](const Group &record, Json &object) {
        if (record.rtpProfileGiven || record.isExample()) {
            to_json(object["rtpProfile"], record.rtpProfile);
        }
    };
    return entry;
}

// A group goes through either a cluster or a plain server list: a cluster
// with servers wins, and an example shows both.
FieldEntry<Group> zuvanpointsEntry() {
    FieldEntry<Group> entry = field("zuvanpoints", &Group::zuvanpoints);
    entry.write = [](const Group &record, Json &object) {
        // Only writing is selective. With two servers in the cluster and three in the list, the
        // list is left out; with an empty cluster the list is written; with both empty neither key
        // appears.
        if (record.isExample() ||
            (record.zuvanpointCluster.zuvanpoints.empty() && !record.zuvanpoints.empty())) {
            object["zuvanpoints"] = record.zuvanpoints;
        }
    };
    return entry;
}

FieldEntry<Group> zuvanpointClusterEntry() {
    FieldEntry<Group> entry = field("zuvanpointCluster", &Group::zuvanpointCluster);
    entry.write = [](const Group &record, Json &object) {
        // Counterpart of the test in zuvanpointsEntry: change the two together, or a group could
        // be written with both relay keys or lose its servers. A cluster without servers is left
        // out whatever else it holds.
        if (record.isExample() || !record.zuvanpointCluster.zuvanpoints.empty()) {
            to_json(object["zuvanpointCluster"], record.zuvanpointCluster);
        }
    };
    return entry;
}

FieldEntry<Group> rtpProfileGivenEntry() {
    FieldEntry<Group> entry;
    // The entry has no key and only a reset step, so that resetting the record also drops the
    // flag; otherwise a cleared group would still write "rtpProfile".
    entry.reset = [](Group &record, const Group &) { record.rtpProfileGiven = false; };
    return entry;
}

// Read last; never reset, so a re-read without "_attached" keeps the old one.
FieldEntry<Group> attachedEntry() {
    FieldEntry<Group> entry;
    entry.key = "_attached";
    entry.shape = fieldShape<JsonDocument>();
    entry.read = [](Group &record, const Json &json) {
        // The helper gets the whole group object rather than the value under the key, and so does
        // its counterpart for writing.
        readAttachedJson(json, record);
        return true;
    };
    entry.write = [](const Group &record, Json &object) { writeAttachedJson(object, record); };
    return entry;
}

} // namespace

TAVRIX_RECORD_TABLE(Group) {
    // The defaults given here repeat the member initialisers of the class. Change both together,
    // or a constructed group and one read from a minimal text will differ. Keep attachedEntry at
    // the end: a read that fails on "type" or "id" then never reaches it, and the old attached
    // document stays.
    return {
        field("type", &Group::type).required(),
        field("bridgeTargetOutputDetail", &Group::bridgeTargetOutputDetail),
        field("id", &Group::id).required(),
        field("name", &Group::name),
        field("spokenName", &Group::spokenName).inert(),
        field("interfaceName", &Group::interfaceName),
        field("rx", &Group::rx),
        field("tx", &Group::tx),
        field("txOptions", &Group::txOptions),
        field("cryptoPassword", &Group::cryptoPassword),
        field("alias", &Group::alias),
        field("txAudio", &Group::txAudio),
        field("presence", &Group::presence),
        zuvanpointsEntry(),
        zuvanpointClusterEntry(),
        field("audio", &Group::audio),
        field("timeline", &Group::timeline),
        field("blockAdvertising", &Group::blockAdvertising).orDefault(false),
        field("source", &Group::source).inert(),
        field("maxRxSecs", &Group::maxRxSecs).orDefault(0).inert(),
        field("enableMulticastFailover", &Group::enableMulticastFailover).orDefault(false),
        field("multicastFailoverSecs", &Group::multicastFailoverSecs).orDefault(10),
        field("rtcpPresenceRx", &Group::rtcpPresenceRx),
        field("presenceGroupAffinities", &Group::presenceGroupAffinities),
        field("disablePacketEvents", &Group::disablePacketEvents).orDefault(false),
        field("rfc4733RtpPayloadId", &Group::rfc4733RtpPayloadId).orDefault(0),
        field("inboundRtpPayloadTypeTranslations", &Group::inboundRtpPayloadTypeTranslations),
        field("priorityTranslation", &Group::priorityTranslation),
        field("defaultAudioPriority", &Group::defaultAudioPriority),
        field("stickyTidHangSecs", &Group::stickyTidHangSecs).orDefault(10),
        field("anonymousAlias", &Group::anonymousAlias),
        field("lbCrypto", &Group::lbCrypto).orDefault(false),
        field("appTransport", &Group::appTransport),
        field("allowLoopback", &Group::allowLoopback).orDefault(false),
        rtpProfileEntry(),
        field("rangerPackets", &Group::rangerPackets),
        rtpProfileGivenEntry(),
        field("txImpairment", &Group::txImpairment),
        field("rxImpairment", &Group::rxImpairment),
        field("specializerAffinities", &Group::specializerAffinities),
        field("securityLevel", &Group::securityLevel).orDefault(0),
        field("ignoreSources", &Group::ignoreSources),
        field("languageCode", &Group::languageCode).inert(),
        field("synVoice", &Group::synVoice).inert(),
        field("rxCapture", &Group::rxCapture),
        field("txCapture", &Group::txCapture),
        field("blobRtpPayloadType", &Group::blobRtpPayloadType).orDefault(66),
        field("inboundAliasGenerationPolicy", &Group::inboundAliasGenerationPolicy)
            .orDefault(Group::iagpAnonymousOrNone),
        field("gateIn", &Group::gateIn).inert(),
        field("ignoreAudioTraffic", &Group::ignoreAudioTraffic).orDefault(false),
        attachedEntry(),
    };
}

std::string Group::serialize(int indent) const {
    return serializeRecord(*this, indent);
}

// Discard the record when a missing "id" makes this return false: "type" and
// "bridgeTargetOutputDetail" come earlier in the table and have already been read, so it is
// neither the old group nor the new one.
bool Group::deserialize(const char *text) {
    return deserializeRecord(text, *this);
}

} // namespace ConfigurationObjects
