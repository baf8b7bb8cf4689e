#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// A command polled every intervalSecs that decides whether the node takes
// part in the election: "1" take part, "0" stay idle.
class NsmNodeElectionGateSettings : public ConfigurationObjectBase {
public:
    bool enabled = false;
    std::string runCmd;
    int32_t intervalSecs = 2;
    // For a failed command or any other output: true stays idle.
    bool failClosed = true;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(NsmNodeElectionGateSettings)

} // namespace ConfigurationObjects
