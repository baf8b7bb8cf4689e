/*
 * Binds both priorities to JSON keys; a missing or string value reads as 0, while 300 keeps its
 * low bits, 44.
 */
#include "config/group_default_audio_priority.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(GroupDefaultAudioPriority) {
    return {
        field("tx", &GroupDefaultAudioPriority::tx),
        field("rx", &GroupDefaultAudioPriority::rx),
    };
}

void GroupDefaultAudioPriority::fillExample() {
    clear();
}

} // namespace ConfigurationObjects
