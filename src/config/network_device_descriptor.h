#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// A network device the host application serves through its control function.
class NetworkDeviceDescriptor : public ConfigurationObjectBase {
public:
    // The registry id; the engine sets it at registration.
    int32_t deviceId = 0;
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string hardwareId;
    std::string serialNumber;
    std::string type;
    std::string extra;

    void clear();
    // Never throws: false for null, empty or non-JSON text (record
    // untouched); ill-typed keys keep their defaults.
    bool deserialize(const char *text);
    // One line of every field, at most 2047 characters.
    std::string toString() const override;
};
TAVRIX_DECLARE_RECORD_JSON(NetworkDeviceDescriptor)

} // namespace ConfigurationObjects
