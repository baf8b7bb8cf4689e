/*
 * Reads and writes the lists of substitute audio devices, one table for a device and one for the
 * two lists that hold such devices. A device can also be printed as a single line.
 */
#include "config/audio_registry.h"

#include <cstdio>

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(AudioRegistryDevice) {
    using C = AudioRegistryDevice;
    return {
        field("hardwareId", &C::hardwareId).orDefault(""),
        field("isDefault", &C::isDefault).orDefault(false),
        field("name", &C::name),
        field("manufacturer", &C::manufacturer),
        field("model", &C::model),
        field("serialNumber", &C::serialNumber),
        field("type", &C::type),
        field("extra", &C::extra),
    };
}

std::string AudioRegistryDevice::toString() const {
    char line[2048];
    // snprintf ends the buffer with a null even when it cuts the text, so the line can be turned
    // into a string below.
    const int length = std::snprintf(
        line, sizeof(line), "hardwareId=%s, isDefault=%d, name=%s, manufacturer=%s, model=%s, serialNumber=%s, type=%s, extra=%s",
        hardwareId.c_str(), isDefault ? 1 : 0, name.c_str(), manufacturer.c_str(), model.c_str(), serialNumber.c_str(),
        type.c_str(), extra.c_str());
    return length < 0 ? std::string() : std::string(line);
}

// Inputs and outputs share one element type, so the direction of a device follows only from the
// list it stands in.
TAVRIX_RECORD_TABLE(AudioRegistry) {
    return {
        field("inputs", &AudioRegistry::inputs),
        field("outputs", &AudioRegistry::outputs),
    };
}

} // namespace ConfigurationObjects
