/*
 * Binds the logging level and switches to JSON; the level falls back to 3 and the switches to off,
 * and two of them are marked inert.
 */
#include "config/nsm_node_logging.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(NsmNodeLogging) {
    using C = NsmNodeLogging;
    return {
        field("level", &C::level).orDefault(3),
        field("dashboard", &C::dashboard).orDefault(false).inert(),
        field("logCommandOutput", &C::logCommandOutput).orDefault(false),
        field("logResourceStates", &C::logResourceStates).orDefault(false).inert(),
    };
}

} // namespace ConfigurationObjects
