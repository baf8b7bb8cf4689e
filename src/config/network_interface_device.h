#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// One network interface address of the host, as the interface query reports it.
class NetworkInterfaceDevice : public ConfigurationObjectBase {
public:
    std::string name;
    std::string friendlyName;
    std::string description;
    // The system's address-family number; -1 when unknown.
    int32_t family = -1;
    std::string address;
    bool available = false;
    bool isLoopback = false;
    bool supportsMulticast = false;
    std::string hardwareAddress;

    void clear();
    // Fixed sample values; leaves the example flag as it is.
    void fillExample() override;
};
TAVRIX_DECLARE_RECORD_JSON(NetworkInterfaceDevice)

} // namespace ConfigurationObjects
