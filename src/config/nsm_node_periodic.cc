/*
 * Binds a periodic command to JSON, with an interval of 1 second when the document gives none.
 */
#include "config/nsm_node_periodic.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(NsmNodePeriodic) {
    return {
        field("id", &NsmNodePeriodic::id),
        field("intervalSecs", &NsmNodePeriodic::intervalSecs).orDefault(1),
        field("command", &NsmNodePeriodic::command),
    };
}

} // namespace ConfigurationObjects
