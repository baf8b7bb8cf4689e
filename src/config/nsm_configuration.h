#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/configuration_object_base.h"
#include "config/network_tx_options.h"
#include "config/transport_impairment.h"

namespace ConfigurationObjects {

// The multicast link on which the election's nodes exchange messages.
// Constructed or cleared its port is 0 (no election runs); read from a
// "networking" value without a usable port it is 8513; one outside 0..65535
// refuses the read.
class NsmNetworking : public ConfigurationObjectBase {
public:
    std::string address;
    int32_t port = 0;
    int32_t ttl = 1;
    TxPriority priority = priVoice;
    // Extra copies sent of each message; 0: each is sent once.
    int32_t txOversend = 0;
    TransportImpairment rxImpairment;
    TransportImpairment txImpairment;
    // A secret of the election traffic, carried and written back; redacted
    // in dumps.
    std::string cryptoPassword;
    int32_t maxUdpPayloadBytes = 800;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(NsmNetworking)

// A resource registered with the election from the configuration.
class NsmNodeResource : public ConfigurationObjectBase {
public:
    std::string id;
    // The node's local priority for the resource.
    int32_t priority = -1;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(NsmNodeResource)

// One node's election proper: token range, timing, link and static
// resources ("stateMachine" of a node). Nothing is range-checked.
class NsmConfiguration : public ConfigurationObjectBase {
public:
    std::string id;
    // Favour the node that has been running longer.
    bool favorUptime = false;
    NsmNetworking networking;
    // Only entries with a non-empty id are kept when read.
    std::vector<NsmNodeResource> resources;
    int32_t tokenStart = 1000000;
    int32_t tokenEnd = 2000000;
    int32_t intervalSecs = 1;
    // Tick intervals a state transition is given.
    int32_t transitionSecsFactor = 3;
    int32_t internalMultiplier = 1;
    int32_t goingActiveRandomDelayMs = 500;
    bool logCommandOutput = false;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(NsmConfiguration)

} // namespace ConfigurationObjects
