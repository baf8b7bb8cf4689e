#pragma once

#include <cstdint>

#include "config/configuration_object_base.h"
#include "config/network_address.h"

namespace ConfigurationObjects {

// A second address pair of a group whose inbound streams take a fixed
// priority (the group's "priorityTranslation"). The group opens the second
// connection only when rx holds an IPv4 or IPv6 address.
class GroupPriorityTranslation : public ConfigurationObjectBase {
public:
    NetworkAddress rx;
    NetworkAddress tx;
    int32_t priority = 0;

    void clear();
};
// "rx" and "tx" are required: without "rx" nothing is read, without "tx"
// only "rx" is. The group's getter swallows that failure.
TAVRIX_DECLARE_RECORD_JSON(GroupPriorityTranslation)

} // namespace ConfigurationObjects
