#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// A command a node runs every intervalSecs through the command shell; its
// output can supply the election's token range.
class NsmNodePeriodic : public ConfigurationObjectBase {
public:
    // The name under which the command is logged.
    std::string id;
    int32_t intervalSecs = 1;
    std::string command;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(NsmNodePeriodic)

} // namespace ConfigurationObjects
