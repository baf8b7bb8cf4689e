/*
 * Declares a node's logging record; its initial values repeat the defaults in the binding table,
 * so both must change together.
 */
#pragma once

#include <cstdint>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// A node's logging switches.
class NsmNodeLogging : public ConfigurationObjectBase {
public:
    int32_t level = 3;
    bool dashboard = false;
    bool logCommandOutput = false;
    bool logResourceStates = false;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(NsmNodeLogging)

} // namespace ConfigurationObjects
