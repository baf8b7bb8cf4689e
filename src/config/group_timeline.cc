/*
 * Binds the timeline settings to JSON; each fallback repeats the member's initial value, so change
 * both together to keep them equal.
 */
#include "config/group_timeline.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(GroupTimeline) {
    return {
        field("enabled", &GroupTimeline::enabled).orDefault(true),
        field("maxAudioTimeMs", &GroupTimeline::maxAudioTimeMs).orDefault(30000),
        field("recordAudio", &GroupTimeline::recordAudio).orDefault(true),
    };
}

} // namespace ConfigurationObjects
