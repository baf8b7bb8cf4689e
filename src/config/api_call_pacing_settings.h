#pragma once

#include <cstdint>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// One lane of the API call pacer ("topology", "transmission",
// "configuration").
class ApiCallPacingLaneSettings : public ConfigurationObjectBase {
public:
    // Least time between two requests the lane lets through; 0: no pacing.
    int32_t intervalMs = 0;
    // Most requests that may wait in the lane; 0: no limit.
    uint32_t maxQueueDepth = 512;

    void clear();
    // Restores 0 and 512; leaves the example flag clear.
    void fillExample() override;
};
TAVRIX_DECLARE_RECORD_JSON(ApiCallPacingLaneSettings)

// Pacing of API requests ("apiCallPacing" of the engine's internals).
class ApiCallPacingSettings : public ConfigurationObjectBase {
public:
    // Requests that change the group and bridge topology.
    ApiCallPacingLaneSettings topology;
    ApiCallPacingLaneSettings transmission;
    ApiCallPacingLaneSettings configuration;

    void clear();
    // Every lane back to 0 and 512; leaves the example flag clear.
    void fillExample() override;
};
TAVRIX_DECLARE_RECORD_JSON(ApiCallPacingSettings)

} // namespace ConfigurationObjects
