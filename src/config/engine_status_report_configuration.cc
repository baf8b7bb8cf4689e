/*
 * Ties the status report settings to JSON. Giving a "fileName" alone does not switch reports on:
 * "enabled" then reads as false and "intervalSecs" as 60.
 */
#include "config/engine_status_report_configuration.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(EngineStatusReportConfiguration) {
    using C = EngineStatusReportConfiguration;
    return {
        field("fileName", &C::fileName),
        field("intervalSecs", &C::intervalSecs).orDefault(60),
        field("enabled", &C::enabled).orDefault(false),
        field("runCmd", &C::runCmd),
        field("includeMemoryDetail", &C::includeMemoryDetail).orDefault(false),
        field("includeTaskQueueDetail", &C::includeTaskQueueDetail).orDefault(false),
    };
}

} // namespace ConfigurationObjects
