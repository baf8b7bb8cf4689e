/*
 * Binds the relay server list, the way of choosing among its servers and their shared time-outs to
 * JSON.
 */
#include "config/zuvanpoint_cluster.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

// rolloverSecs and connectionTimeoutSecs count seconds, transactionTimeoutMs milliseconds. The
// defaults repeat the class initializers and must change with them.
TAVRIX_RECORD_TABLE(ZuvanpointCluster) {
    return {
        field("connectionStrategy", &ZuvanpointCluster::connectionStrategy).orDefault(ZuvanpointCluster::csRoundRobin),
        // One entry without "host" leaves the list empty.
        field("zuvanpoints", &ZuvanpointCluster::zuvanpoints),
        field("rolloverSecs", &ZuvanpointCluster::rolloverSecs).orDefault(10),
        field("connectionTimeoutSecs", &ZuvanpointCluster::connectionTimeoutSecs).orDefault(5),
        field("transactionTimeoutMs", &ZuvanpointCluster::transactionTimeoutMs).orDefault(10000),
    };
}

} // namespace ConfigurationObjects
