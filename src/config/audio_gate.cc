#include "config/audio_gate.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

// Every key falls back to its reset value.
TAVRIX_RECORD_TABLE(AudioGate) {
    return {
        field("enabled", &AudioGate::enabled),
        field("useVad", &AudioGate::useVad),
        field("hangMs", &AudioGate::hangMs),
        field("windowMin", &AudioGate::windowMin),
        field("windowMax", &AudioGate::windowMax),
        field("coefficient", &AudioGate::coefficient),
    };
}

} // namespace ConfigurationObjects
