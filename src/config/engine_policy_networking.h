#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"
#include "config/network_tx_options.h"
#include "config/rtp_profile.h"

namespace ConfigurationObjects {

// UDP media streaming to relay servers ("zpUdpStreaming"). A port outside
// 0..65535 refuses the read; when enabled the engine corrects a keep-alive
// outside 5..60 and a ttl outside 1..255 (and a negative port set in code).
class EngineNetworkingZpUdpStreaming : public ConfigurationObjectBase {
public:
    // False: a relay server's offer of UDP streaming is ignored.
    bool enabled = false;
    // Local port of the streaming socket; 0: any.
    int32_t port = 0;
    int32_t keepaliveIntervalSecs = 15;
    TxPriority priority = priVoice;
    int32_t ttl = 64;

    void clear();
    // Does nothing (not even the example flag).
    void fillExample() override;
};
TAVRIX_DECLARE_RECORD_JSON(EngineNetworkingZpUdpStreaming)

// The engine's networking ("networking" of the engine policy).
class EnginePolicyNetworking : public ConfigurationObjectBase {
public:
    // Address families that relay-server host names resolve to, in order.
    // Any other number gives no order of its own: both families, IPv4
    // first, as the resolver does by default.
    enum AddressResolutionPolicy : int32_t {
        arpIpv4Only = 4,
        arpIpv6Only = 6,
        arpIpv4ThenIpv6 = 46,
        arpIpv6ThenIpv4 = 64,
    };

    std::string defaultNic;
    // The engine raises a value below 5 to 5.
    int32_t multicastRejoinSecs = 8;
    // The engine raises a value below 5000 to 5000.
    int32_t zuvanpointRtTestIntervalMs = 60000;
    bool logRtpJitterBufferStats = false;
    // True: no group fails over to multicast, whatever its own settings say.
    bool preventMulticastFailover = false;
    EngineNetworkingZpUdpStreaming zpUdpStreaming;
    // A constructed profile (jitterMinMs 100) until "rtpProfile" is read.
    RtpProfile rtpProfile;
    AddressResolutionPolicy addressResolutionPolicy = arpIpv6ThenIpv4;
    bool requireMulticast = true;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(EnginePolicyNetworking)

} // namespace ConfigurationObjects
