/*
 * Declares the record that wraps the network interface entries under one key; it offers a
 * serializer for the reply but declares no text parser of its own.
 */
#pragma once

#include <string>
#include <vector>

#include "config/configuration_object_base.h"
#include "config/network_interface_device.h"

namespace ConfigurationObjects {

// The reply of the network-interface query: {"list": [...]}.
class ListOfNetworkInterfaceDevice : public ConfigurationObjectBase {
public:
    std::vector<NetworkInterfaceDevice> list;

    void clear();
    std::string serialize(int indent = -1) const;
};
TAVRIX_DECLARE_RECORD_JSON(ListOfNetworkInterfaceDevice)

} // namespace ConfigurationObjects
