/*
 * Binds the status report settings to JSON. The number and the switches state their fallbacks,
 * equal to the header's initialisers; fileName and runCmd state none, so an absent key leaves them
 * empty after the reset.
 */
#include "config/bridging_server_status_report_configuration.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(BridgingServerStatusReportConfiguration) {
    using C = BridgingServerStatusReportConfiguration;
    return {
        field("fileName", &C::fileName),
        field("intervalSecs", &C::intervalSecs).orDefault(60),
        field("enabled", &C::enabled).orDefault(false),
        field("runCmd", &C::runCmd),
        field("includeGroupDetail", &C::includeGroupDetail).orDefault(false),
        field("includeBridgeDetail", &C::includeBridgeDetail).orDefault(false),
        field("includeBridgeGroupDetail", &C::includeBridgeGroupDetail).orDefault(false),
    };
}

} // namespace ConfigurationObjects
