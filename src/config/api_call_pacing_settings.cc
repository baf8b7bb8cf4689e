/*
 * Binds the pacing settings to JSON in two levels: the outer record names three lanes, and each
 * lane uses the same inner table.
 */
#include "config/api_call_pacing_settings.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

// These defaults repeat the member initialisers, so change both together.
TAVRIX_RECORD_TABLE(ApiCallPacingLaneSettings) {
    return {
        field("intervalMs", &ApiCallPacingLaneSettings::intervalMs).orDefault(0),
        field("maxQueueDepth", &ApiCallPacingLaneSettings::maxQueueDepth).orDefault(512),
    };
}

void ApiCallPacingLaneSettings::fillExample() {
    clear();
}

TAVRIX_RECORD_TABLE(ApiCallPacingSettings) {
    return {
        field("topology", &ApiCallPacingSettings::topology),
        field("transmission", &ApiCallPacingSettings::transmission),
        field("configuration", &ApiCallPacingSettings::configuration),
    };
}

// Clearing is the whole example here.
void ApiCallPacingSettings::fillExample() {
    clear();
}

} // namespace ConfigurationObjects
