/*
 * Binds the election gate's command and polling to JSON; left out, the gate is off, with a 2
 * second interval and failClosed set.
 */
#include "config/nsm_node_election_gate_settings.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(NsmNodeElectionGateSettings) {
    using C = NsmNodeElectionGateSettings;
    return {
        field("enabled", &C::enabled).orDefault(false),
        field("runCmd", &C::runCmd),
        field("intervalSecs", &C::intervalSecs).orDefault(2),
        field("failClosed", &C::failClosed).orDefault(true),
    };
}

} // namespace ConfigurationObjects
