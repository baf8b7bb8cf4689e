/*
 * Maps the record's one member to the JSON key "list" and writes the reply through the shared
 * record serializer.
 */
#include "config/list_of_network_interface_device.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(ListOfNetworkInterfaceDevice) {
    return {
        field("list", &ListOfNetworkInterfaceDevice::list),
    };
}

std::string ListOfNetworkInterfaceDevice::serialize(int indent) const { return serializeRecord(*this, indent); }

} // namespace ConfigurationObjects
