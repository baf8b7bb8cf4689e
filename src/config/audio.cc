/*
 * Maps the keys of a group's audio section to the record's members.
 */
#include "config/audio.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

// Every key falls back to its reset value.
TAVRIX_RECORD_TABLE(Audio) {
    // inputGain alone is marked inert(); outputGain goes without the mark because its value has to
    // survive being written and read again.
    return {
        field("enabled", &Audio::enabled),
        field("inputId", &Audio::inputId),
        field("inputHardwareId", &Audio::inputHardwareId),
        field("inputGain", &Audio::inputGain).inert(),
        field("outputId", &Audio::outputId),
        field("outputHardwareId", &Audio::outputHardwareId),
        field("outputGain", &Audio::outputGain),
        field("outputLevelLeft", &Audio::outputLevelLeft),
        field("outputLevelRight", &Audio::outputLevelRight),
        field("outputMuted", &Audio::outputMuted),
    };
}

} // namespace ConfigurationObjects
