#pragma once

#include <cstdint>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// Settings of the daemon's TCP health-check responder.
class ExternalHealthCheckResponder : public ConfigurationObjectBase {
public:
    // 0: no responder is started. Outside 0..65535 the read is refused.
    int32_t listenPort = 0;
    // Close each accepted connection at once.
    bool immediateClose = true;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(ExternalHealthCheckResponder)

} // namespace ConfigurationObjects
