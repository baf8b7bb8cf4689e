/*
 * Binds the status report settings to JSON, with the immediate reports as a nested record read
 * through its own table. Both kinds are off by default.
 */
#include "config/nsm_node_status_report_configuration.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

// The two triggers default to true, so setting "enabled" alone gives immediate reports on state
// and owner changes, at least 3 seconds apart.
TAVRIX_RECORD_TABLE(NsmNodeStatusReportImmediateConfiguration) {
    using C = NsmNodeStatusReportImmediateConfiguration;
    return {
        field("enabled", &C::enabled).orDefault(false),
        field("minIntervalSecs", &C::minIntervalSecs).orDefault(3),
        field("onStateChange", &C::onStateChange).orDefault(true),
        field("onOwnerChange", &C::onOwnerChange).orDefault(true),
    };
}

TAVRIX_RECORD_TABLE(NsmNodeStatusReportConfiguration) {
    using C = NsmNodeStatusReportConfiguration;
    return {
        field("fileName", &C::fileName),
        field("intervalSecs", &C::intervalSecs).orDefault(60),
        field("enabled", &C::enabled).orDefault(false),
        field("runCmd", &C::runCmd),
        field("includeResourceDetail", &C::includeResourceDetail).orDefault(false),
        field("immediate", &C::immediate),
    };
}

} // namespace ConfigurationObjects
