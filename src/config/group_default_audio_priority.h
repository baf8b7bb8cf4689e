#pragma once

#include <cstdint>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// Default transmit and receive priorities of a group (the group's
// "defaultAudioPriority").
class GroupDefaultAudioPriority : public ConfigurationObjectBase {
public:
    // The priority of a transmission that asks for priority 0.
    uint8_t tx = 0;
    // When not 0, the priority of inbound streams, unless the priority
    // translation gives one.
    uint8_t rx = 0;

    void clear();
    // Resets the members; leaves the example flag clear.
    void fillExample() override;
};
TAVRIX_DECLARE_RECORD_JSON(GroupDefaultAudioPriority)

} // namespace ConfigurationObjects
