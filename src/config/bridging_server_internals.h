#pragma once

#include <cstdint>

#include "config/configuration_object_base.h"
#include "config/tuning_settings.h"
#include "config/watchdog_settings.h"

namespace ConfigurationObjects {

// The daemon's own queue watchdog, housekeeping, NSM timings and pool tuning
// ("internals" of the service configuration).
class BridgingServerInternals : public ConfigurationObjectBase {
public:
    WatchdogSettings watchdog;
    int32_t housekeeperIntervalMs = 1000;
    // How long a bridge owning an NSM resource may stay unhealthy before the
    // resource is released; negative counts as 0.
    int32_t nsmUnhealthyBridgeGraceMs = 5000;
    // How long such a released resource is held back; negative counts as 0.
    int32_t nsmResourceReleaseCooldownMs = 30000;
    TuningSettings tuning;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(BridgingServerInternals)

} // namespace ConfigurationObjects
