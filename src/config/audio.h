#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// The audio input and output devices bound to a group and their levels (the
// group's "audio").
class Audio : public ConfigurationObjectBase {
public:
    bool enabled = true;
    // Negative: no input device.
    int32_t inputId = 0;
    std::string inputHardwareId;
    int32_t inputGain = 0;
    // Negative: no output device.
    int32_t outputId = 0;
    std::string outputHardwareId;
    // Written as well as read: the daemon hands groups to the engine as text,
    // and the gain must survive that trip.
    int32_t outputGain = 0;
    // Percent.
    int32_t outputLevelLeft = 100;
    int32_t outputLevelRight = 100;
    bool outputMuted = false;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(Audio)

} // namespace ConfigurationObjects
