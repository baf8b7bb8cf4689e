#pragma once

#include <cstdint>

#include "config/api_call_pacing_settings.h"
#include "config/configuration_object_base.h"
#include "config/tuning_settings.h"
#include "config/watchdog_settings.h"
#include "config/zuvanpoint_cluster.h"

namespace ConfigurationObjects {

// The engine's internal timings, queue watchdog, pool tuning and API call
// pacing ("internals" of the engine policy). Values are not range-checked
// here; the engine corrects what it cannot use.
class EnginePolicyInternals : public ConfigurationObjectBase {
public:
    WatchdogSettings watchdog;
    int32_t housekeeperIntervalMs = 1000;
    int32_t maxTxSecs = 30;
    int32_t maxRxSecs = 0;
    // Least interval between two task-queue statistics lines; 0 or less: none.
    int32_t logTaskQueueStatsIntervalMs = 0;
    bool enableLazySpeakerClosure = false;
    int32_t uriStreamingIntervalMs = 60;
    // Strategy of the cluster built for a group that lists relay servers
    // without one.
    ZuvanpointCluster::ConnectionStrategy zpClusterStrategy = ZuvanpointCluster::csRoundRobin;
    int32_t zpClusterRolloverSecs = 10;
    int32_t rtpExpirationCheckIntervalMs = 250;
    // Taken by a cluster whose own value is 0 or less; 0 or less here lets
    // the engine choose.
    int32_t zpConnectionTimeoutSecs = 0;
    int32_t zpTransactionTimeoutMs = 0;
    int32_t stickyTidHangSecs = 10;
    // How long an unused microphone stays open before housekeeping closes it.
    int32_t delayedMicrophoneClosureSecs = 15;
    TuningSettings tuning;
    ApiCallPacingSettings apiCallPacing;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(EnginePolicyInternals)

} // namespace ConfigurationObjects
