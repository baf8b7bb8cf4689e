#include "config/engine_policy_logging.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(EnginePolicyLogging) {
    return {
        // The level is the process logger's, set by tavrixSetLogLevel or the daemon's command line.
        field("maxLevel", &EnginePolicyLogging::maxLevel).orDefault(4).inert(),
        field("enableSyslog", &EnginePolicyLogging::enableSyslog),
    };
}

} // namespace ConfigurationObjects
