#pragma once

#include <cstdint>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// Recording of a group's traffic into timelines (the group's "timeline").
class GroupTimeline : public ConfigurationObjectBase {
public:
    bool enabled = true;
    // Longest audio kept for one timeline event.
    int32_t maxAudioTimeMs = 30000;
    // Audio is recorded, not only the events.
    bool recordAudio = true;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(GroupTimeline)

} // namespace ConfigurationObjects
