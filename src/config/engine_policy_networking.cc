/*
 * Ties two records of networking settings to JSON: each table pairs a key with a member and, where
 * given, a default and a range. The streaming record sits inside the outer one under
 * "zpUdpStreaming", so its own table decides the defaults within that section.
 */
#include "config/engine_policy_networking.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(EngineNetworkingZpUdpStreaming) {
    using C = EngineNetworkingZpUdpStreaming;
    // Only the port is range-checked here: 70000 refuses the read, while a ttl of 300 is stored as
    // given and left for the engine to correct.
    return {
        field("enabled", &C::enabled).orDefault(false),
        field("port", &C::port).orDefault(0).inRange(0, kMaxPort),
        field("keepaliveIntervalSecs", &C::keepaliveIntervalSecs).orDefault(15),
        field("priority", &C::priority).orDefault(priVoice),
        field("ttl", &C::ttl).orDefault(64),
    };
}

void EngineNetworkingZpUdpStreaming::fillExample() {}

// Table order is the reading order: "requireMulticast" follows
// "preventMulticastFailover".
TAVRIX_RECORD_TABLE(EnginePolicyNetworking) {
    using C = EnginePolicyNetworking;
    return {
        field("defaultNic", &C::defaultNic).orDefault(""),
        field("multicastRejoinSecs", &C::multicastRejoinSecs).orDefault(8),
        field("zuvanpointRtTestIntervalMs", &C::zuvanpointRtTestIntervalMs).orDefault(60000),
        field("logRtpJitterBufferStats", &C::logRtpJitterBufferStats).orDefault(false),
        field("preventMulticastFailover", &C::preventMulticastFailover).orDefault(false),
        field("requireMulticast", &C::requireMulticast).orDefault(true),
        field("zpUdpStreaming", &C::zpUdpStreaming),
        field("rtpProfile", &C::rtpProfile),
        field("addressResolutionPolicy", &C::addressResolutionPolicy).orDefault(C::arpIpv6ThenIpv4),
    };
}

} // namespace ConfigurationObjects
