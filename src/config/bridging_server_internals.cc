/*
 * Binds the daemon's internal timings and nested sections to JSON; the numeric fallbacks repeat
 * the header's initialisers, so change both together or clear() and an absent key would give
 * different values.
 */
#include "config/bridging_server_internals.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(BridgingServerInternals) {
    using C = BridgingServerInternals;
    return {
        field("watchdog", &C::watchdog),
        field("housekeeperIntervalMs", &C::housekeeperIntervalMs).orDefault(1000).inert(),
        field("nsmUnhealthyBridgeGraceMs", &C::nsmUnhealthyBridgeGraceMs).orDefault(5000),
        field("nsmResourceReleaseCooldownMs", &C::nsmResourceReleaseCooldownMs).orDefault(30000),
        field("tuning", &C::tuning).inert(),
    };
}

} // namespace ConfigurationObjects
