#include "config/engine_policy_logging.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(EnginePolicyLogging) {
    return {
        field("maxLevel", &EnginePolicyLogging::maxLevel).orDefault(4),
        field("enableSyslog", &EnginePolicyLogging::enableSyslog),
    };
}

} // namespace ConfigurationObjects
