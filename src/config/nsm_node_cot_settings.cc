/*
 * Binds the Cursor-on-Target settings to JSON, with the location poll as a nested record that has
 * its own table and defaults. Both the wrapping and the poll are off unless the document turns
 * them on.
 */
#include "config/nsm_node_cot_settings.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(NsmNodeCotLocationPollSettings) {
    using C = NsmNodeCotLocationPollSettings;
    return {
        field("enabled", &C::enabled).orDefault(false),
        field("runCmd", &C::runCmd),
        field("intervalSecs", &C::intervalSecs).orDefault(10),
        field("failClosed", &C::failClosed).orDefault(true),
    };
}

// The coordinates go through as strings like the other text fields, so no number is parsed or
// range-checked here.
TAVRIX_RECORD_TABLE(NsmNodeCotSettings) {
    using C = NsmNodeCotSettings;
    return {
        field("useCot", &C::useCot).orDefault(false),
        field("uid", &C::uid),
        field("type", &C::type),
        field("how", &C::how),
        field("lat", &C::lat),
        field("lon", &C::lon),
        field("ce", &C::ce),
        field("hae", &C::hae),
        field("le", &C::le),
        field("callsign", &C::callsign),
        field("detailJson", &C::detailJson),
        field("announceWhenIdle", &C::announceWhenIdle).orDefault(false),
        field("idleIntervalSecs", &C::idleIntervalSecs).orDefault(30),
        field("locationPoll", &C::locationPoll),
    };
}

} // namespace ConfigurationObjects
