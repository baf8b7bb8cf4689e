#pragma once

#include <cstdint>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// Packets, bytes and errors counted in one direction of a group.
class TrafficCounter : public ConfigurationObjectBase {
public:
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint64_t errors = 0;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(TrafficCounter)

} // namespace ConfigurationObjects
