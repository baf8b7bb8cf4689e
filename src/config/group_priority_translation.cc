/*
 * Binds the address pair and its priority to JSON; when rx or tx fails, the read ends before
 * priority, leaving 0.
 */
#include "config/group_priority_translation.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(GroupPriorityTranslation) {
    return {
        field("rx", &GroupPriorityTranslation::rx).required(),
        field("tx", &GroupPriorityTranslation::tx).required(),
        field("priority", &GroupPriorityTranslation::priority).orDefault(0),
    };
}

} // namespace ConfigurationObjects
