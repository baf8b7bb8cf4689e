/*
 * Ties a group's application transport to JSON; an "id" without "enabled" reads as switched off.
 */
#include "config/group_app_transport.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(GroupAppTransport) {
    return {
        field("enabled", &GroupAppTransport::enabled).orDefault(false),
        field("id", &GroupAppTransport::id),
    };
}

} // namespace ConfigurationObjects
