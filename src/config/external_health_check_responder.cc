/*
 * Ties the health-check responder's settings to JSON; {} reads as port 0, so a responder has to be
 * asked for by port.
 */
#include "config/external_health_check_responder.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(ExternalHealthCheckResponder) {
    return {
        field("listenPort", &ExternalHealthCheckResponder::listenPort).orDefault(0).inRange(0, kMaxPort),
        field("immediateClose", &ExternalHealthCheckResponder::immediateClose).orDefault(true),
    };
}

} // namespace ConfigurationObjects
