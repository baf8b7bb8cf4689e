#pragma once

#include <cstdint>
#include <vector>

#include "config/configuration_object_base.h"
#include "config/zuvanpoint.h"

namespace ConfigurationObjects {

// An ordered list of relay servers (most preferred first) and how the link
// chooses among them, with time-outs for servers that give none.
class ZuvanpointCluster : public ConfigurationObjectBase {
public:
    // 0: move on to the next server after rolloverSecs without a connection;
    // 1: the same, and return to an earlier server once it answers; any
    // other value: keep trying the current server.
    enum ConnectionStrategy : int32_t {
        csRoundRobin = 0,
        csFailback = 1,
    };

    ConnectionStrategy connectionStrategy = csRoundRobin;
    std::vector<Zuvanpoint> zuvanpoints;
    // 0 or less gives 10.
    int32_t rolloverSecs = 10;
    int32_t connectionTimeoutSecs = 5;
    int32_t transactionTimeoutMs = 10000;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(ZuvanpointCluster)

} // namespace ConfigurationObjects
