#pragma once

#include <cstdint>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// The gate on a group's audio input (the group's "gateIn").
class AudioGate : public ConfigurationObjectBase {
public:
    bool enabled = false;
    // Voice activity detection drives the gate.
    bool useVad = false;
    // Milliseconds the gate stays open after activity ends.
    uint32_t hangMs = 1500;
    uint32_t windowMin = 25;
    uint32_t windowMax = 125;
    // Threshold coefficient; refuses booleans when read.
    double coefficient = 1.75;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(AudioGate)

} // namespace ConfigurationObjects
