#pragma once

#include <cstdint>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// The engine's log level and system log ("logging" of the engine policy).
class EnginePolicyLogging : public ConfigurationObjectBase {
public:
    // Highest level written: 0 fatal, 1 error, 2 warning, 3 info, 4 debug.
    int32_t maxLevel = 4;
    // Only a JSON boolean switches it.
    bool enableSyslog = false;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(EnginePolicyLogging)

} // namespace ConfigurationObjects
