#include "config/engine_policy_internals.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

// Table order is the reading order, which differs from the declaration order.
TAVRIX_RECORD_TABLE(EnginePolicyInternals) {
    using C = EnginePolicyInternals;
    return {
        field("watchdog", &C::watchdog),
        field("housekeeperIntervalMs", &C::housekeeperIntervalMs).orDefault(1000),
        field("logTaskQueueStatsIntervalMs", &C::logTaskQueueStatsIntervalMs).orDefault(0),
        field("maxTxSecs", &C::maxTxSecs).orDefault(30),
        field("maxRxSecs", &C::maxRxSecs).orDefault(0).inert(),
        field("enableLazySpeakerClosure", &C::enableLazySpeakerClosure).orDefault(false),
        field("zpClusterStrategy", &C::zpClusterStrategy).orDefault(ZuvanpointCluster::csRoundRobin),
        field("zpClusterRolloverSecs", &C::zpClusterRolloverSecs).orDefault(10),
        field("rtpExpirationCheckIntervalMs", &C::rtpExpirationCheckIntervalMs).orDefault(250),
        field("zpConnectionTimeoutSecs", &C::zpConnectionTimeoutSecs).orDefault(0),
        field("zpTransactionTimeoutMs", &C::zpTransactionTimeoutMs).orDefault(0),
        field("stickyTidHangSecs", &C::stickyTidHangSecs).orDefault(10),
        field("uriStreamingIntervalMs", &C::uriStreamingIntervalMs).orDefault(60),
        field("delayedMicrophoneClosureSecs", &C::delayedMicrophoneClosureSecs).orDefault(15),
        field("tuning", &C::tuning),
        field("apiCallPacing", &C::apiCallPacing),
    };
}

} // namespace ConfigurationObjects
