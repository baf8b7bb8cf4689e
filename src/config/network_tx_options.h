#pragma once

#include <cstdint>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// Traffic class of sent packets: 0 gives DSCP 0, 1 gives DSCP 38, any other
// value DSCP 46. Any number is carried.
enum TxPriority : int32_t {
    priBestEffort = 0,
    priSignaling = 1,
    priVideo = 2,
    priVoice = 3,
};

// Priority and time-to-live of what a group's datagram transport sends
// ("txOptions"). A ttl of 0 or less leaves the system's default.
class NetworkTxOptions : public ConfigurationObjectBase {
public:
    TxPriority priority = priVoice;
    int32_t ttl = 1;

    void clear();
    // Does nothing (not even the example flag).
    void fillExample() override;
};
TAVRIX_DECLARE_RECORD_JSON(NetworkTxOptions)

// The same settings for a relay link's TCP connections ("tcpTxOptions");
// differs from its base only in the ttl default, -1.
class TcpNetworkTxOptions : public NetworkTxOptions {
public:
    TcpNetworkTxOptions() { ttl = -1; }

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(TcpNetworkTxOptions)

} // namespace ConfigurationObjects
