/*
 * Binds the health check's command and timing to JSON. With the keys left out the check is off,
 * runs at 5 seconds, allows 5000 ms of grace and counts indeterminate outcomes as unhealthy.
 */
#include "config/nsm_node_active_health_check_settings.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(NsmNodeActiveHealthCheckSettings) {
    using C = NsmNodeActiveHealthCheckSettings;
    return {
        field("enabled", &C::enabled).orDefault(false),
        field("runCmd", &C::runCmd),
        field("intervalSecs", &C::intervalSecs).orDefault(5),
        field("unhealthyGraceMs", &C::unhealthyGraceMs).orDefault(5000),
        field("releaseCooldownSecs", &C::releaseCooldownSecs).orDefault(30),
        field("failClosed", &C::failClosed).orDefault(true),
    };
}

} // namespace ConfigurationObjects
