/*
 * Binds the descriptor's fields to JSON keys equal to their member names, reads the record from
 * text through the shared helper and formats it as one line for display.
 */
#include "config/network_device_descriptor.h"

#include <cstdio>

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(NetworkDeviceDescriptor) {
    using C = NetworkDeviceDescriptor;
    return {
        field("deviceId", &C::deviceId),
        field("name", &C::name),
        field("manufacturer", &C::manufacturer),
        field("model", &C::model),
        field("hardwareId", &C::hardwareId),
        field("serialNumber", &C::serialNumber),
        field("type", &C::type),
        field("extra", &C::extra),
    };
}

bool NetworkDeviceDescriptor::deserialize(const char *text) { return deserializeRecord(text, *this); }

std::string NetworkDeviceDescriptor::toString() const {
    char line[2048];
    const int length = std::snprintf(
        line, sizeof(line),
        "deviceId=%d, name=%s, manufacturer=%s, model=%s, hardwareId=%s, serialNumber=%s, type=%s, extra=%s",
        static_cast<int>(deviceId), name.c_str(), manufacturer.c_str(), model.c_str(), hardwareId.c_str(),
        serialNumber.c_str(), type.c_str(), extra.c_str());
    // The length serves only to detect a formatting error, which gives an empty string. Text that
    // would need 3000 characters is cut by snprintf to the first 2047 plus the terminator, so the
    // buffer can still be read as a C string.
    return length < 0 ? std::string() : std::string(line);
}

} // namespace ConfigurationObjects
