#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// A command run every intervalSecs for each resource the node holds active:
// "1" healthy, "0" unhealthy, anything else indeterminate.
class NsmNodeActiveHealthCheckSettings : public ConfigurationObjectBase {
public:
    bool enabled = false;
    std::string runCmd;
    int32_t intervalSecs = 5;
    // How long a resource may stay unhealthy before the node releases it.
    int32_t unhealthyGraceMs = 5000;
    // How long a released resource stays out of the election.
    int32_t releaseCooldownSecs = 30;
    // True: an indeterminate outcome counts as unhealthy.
    bool failClosed = true;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(NsmNodeActiveHealthCheckSettings)

} // namespace ConfigurationObjects
