#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/audio.h"
#include "config/audio_gate.h"
#include "config/configuration_object_base.h"
#include "config/group_app_transport.h"
#include "config/group_bridge_target_output_detail.h"
#include "config/group_default_audio_priority.h"
#include "config/group_priority_translation.h"
#include "config/group_timeline.h"
#include "config/network_address.h"
#include "config/network_tx_options.h"
#include "config/packet_capturer.h"
#include "config/presence.h"
#include "config/ranger_packets.h"
#include "config/rtp_payload_type_translation.h"
#include "config/rtp_profile.h"
#include "config/source.h"
#include "config/transport_impairment.h"
#include "config/tx_audio.h"
#include "config/zuvanpoint.h"
#include "config/zuvanpoint_cluster.h"

namespace ConfigurationObjects {

// One group's configuration: the text given to create a group, and each
// element of a bridging configuration's "groups".
//
// Reading needs "type" (a number) and "id" (a string); without either the
// read fails. Writing always gives 46 keys, plus "_attached" when an
// attached document is held, "rtpProfile" when the input named one (or the
// record is an example) and the relay keys by the rules in to_json.
//
// "cryptoPassword" is a secret: log a group only through serializeRedacted.
class Group : public ConfigurationObjectBase {
public:
    enum Type : int32_t {
        gtUnknown = 0,
        gtAudio = 1,
        gtPresence = 2,
        gtRaw = 3,
    };

    // What alias an inbound stream that carries none (empty or blanks only)
    // receives.
    enum InboundAliasGenerationPolicy : int32_t {
        // anonymousAlias when it is not empty; otherwise none.
        iagpAnonymousOrNone = 0,
        // "SSRC%012X" of the stream's SSRC.
        iagpSsrcInHex = 1,
    };

    Type type = gtUnknown;
    GroupBridgeTargetOutputDetail bridgeTargetOutputDetail;
    GroupDefaultAudioPriority defaultAudioPriority;
    std::string id;
    std::string name;
    std::string spokenName;
    std::string interfaceName;
    NetworkAddress rx;
    NetworkAddress tx;
    NetworkTxOptions txOptions;
    TxAudio txAudio;
    Presence presence;
    // Hexadecimal text; empty means the group is not encrypted.
    std::string cryptoPassword;
    // Used only when cryptoPassword is set.
    bool lbCrypto = false;
    std::vector<Zuvanpoint> zuvanpoints;
    ZuvanpointCluster zuvanpointCluster;
    Audio audio;
    GroupTimeline timeline;
    // The talker alias this node uses on the group.
    std::string alias;
    bool blockAdvertising = false;
    // Free text, carried unchanged.
    std::string source;
    int32_t maxRxSecs = 0;
    // A relay group may fall back to multicast while its stream is down.
    bool enableMulticastFailover = false;
    int32_t multicastFailoverSecs = 10;
    NetworkAddress rtcpPresenceRx;
    std::vector<std::string> presenceGroupAffinities;
    bool disablePacketEvents = false;
    // RTP payload type of RFC 4733 telephone events; 0 none.
    int32_t rfc4733RtpPayloadId = 0;
    std::vector<RtpPayloadTypeTranslation> inboundRtpPayloadTypeTranslations;
    GroupPriorityTranslation priorityTranslation;
    int32_t stickyTidHangSecs = 10;
    std::string anonymousAlias;
    GroupAppTransport appTransport;
    bool allowLoopback = false;
    RtpProfile rtpProfile;
    RangerPackets rangerPackets;
    // True when the last read found "rtpProfile"; no key of its own.
    bool rtpProfileGiven = false;
    TransportImpairment txImpairment;
    TransportImpairment rxImpairment;
    // Alias specializers this node holds on the group.
    std::vector<uint16_t> specializerAffinities;
    // Given to the relay server when the group registers its stream.
    uint32_t securityLevel = 0;
    std::vector<Source> ignoreSources;
    std::string languageCode;
    std::string synVoice;
    PacketCapturer rxCapture;
    PacketCapturer txCapture;
    uint16_t blobRtpPayloadType = 66;
    InboundAliasGenerationPolicy inboundAliasGenerationPolicy = iagpAnonymousOrNone;
    AudioGate gateIn;
    bool ignoreAudioTraffic = false;

    // Resets every member to its default; the attached document and the
    // example flag stay.
    void clear();

    std::string serialize(int indent = -1) const;
    // False for null, empty or malformed text (record untouched) and when
    // "type" or "id" fails (record keeps what was read up to that key).
    bool deserialize(const char *text);
};
TAVRIX_DECLARE_RECORD_JSON(Group)

} // namespace ConfigurationObjects
