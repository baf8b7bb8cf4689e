/*
 * Binds one interface entry to JSON, field by field, and supplies a fixed sample of it. The
 * hardware address is the one entry marked inert in the table.
 */
#include "config/network_interface_device.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(NetworkInterfaceDevice) {
    return {
        field("name", &NetworkInterfaceDevice::name),
        field("friendlyName", &NetworkInterfaceDevice::friendlyName),
        field("description", &NetworkInterfaceDevice::description),
        field("family", &NetworkInterfaceDevice::family),
        field("address", &NetworkInterfaceDevice::address),
        field("available", &NetworkInterfaceDevice::available),
        field("isLoopback", &NetworkInterfaceDevice::isLoopback),
        field("supportsMulticast", &NetworkInterfaceDevice::supportsMulticast),
        field("hardwareAddress", &NetworkInterfaceDevice::hardwareAddress).inert(),
    };
}

// Every field of the table is assigned after clear(), so the sample does not depend on what the
// record held before. A field added later without a line here would show its cleared value in the
// sample.
void NetworkInterfaceDevice::fillExample() {
    clear();
    name = "en0";
    friendlyName = "Wi-Fi";
    description = "A wi-fi adapter";
    family = 1;
    address = "127.0.0.1";
    available = true;
    isLoopback = true;
    supportsMulticast = false;
    hardwareAddress = "DE:AD:BE:EF:01:02:03";
}

} // namespace ConfigurationObjects
