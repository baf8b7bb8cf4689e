/*
 * Carries an audio device's description between JSON and the record, and renders it as one
 * readable line. The table serves the JSON exchange, while the text line is formatted separately,
 * so a new member has to be added to both.
 */
#include "config/audio_device_descriptor.h"

#include <cstdio>

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(AudioDeviceDescriptor) {
    using C = AudioDeviceDescriptor;
    // The defaults given here match the member initialisers in the header; keep the two in step.
    return {
        field("deviceId", &C::deviceId).orDefault(0),
        field("samplingRate", &C::samplingRate).orDefault(0),
        field("channels", &C::channels).orDefault(0),
        field("direction", &C::direction).orDefault(C::dirUnknown),
        field("boostPercentage", &C::boostPercentage).orDefault(0),
        field("isAdad", &C::isAdad).orDefault(false),
        field("name", &C::name),
        field("manufacturer", &C::manufacturer),
        field("model", &C::model),
        field("hardwareId", &C::hardwareId),
        field("serialNumber", &C::serialNumber),
        field("isDefault", &C::isDefault),
        field("type", &C::type),
        field("extra", &C::extra),
        field("isPresent", &C::isPresent).orDefault(false),
    };
}

bool AudioDeviceDescriptor::deserialize(const char *text) {
    return deserializeRecord(text, *this);
}

std::string AudioDeviceDescriptor::toString() const {
    char line[2048];
    // The casts match the arguments to %d whatever the member's own type, which matters for the
    // enumeration. The free-form extra comes last, so overlong text costs its tail before the
    // other values.
    const int length = std::snprintf(
        line, sizeof(line),
        "deviceId=%d, samplingRate=%d, channels=%d, direction=%d, boostPercentage=%d, isAdad=%d, name=%s, "
        "manufacturer=%s, model=%s, hardwareId=%s, serialNumber=%s, isDefault=%d, type=%s, present=%d, extra=%s",
        static_cast<int>(deviceId), static_cast<int>(samplingRate), static_cast<int>(channels),
        static_cast<int>(direction), static_cast<int>(boostPercentage), isAdad ? 1 : 0, name.c_str(),
        manufacturer.c_str(), model.c_str(), hardwareId.c_str(), serialNumber.c_str(), isDefault ? 1 : 0, type.c_str(),
        isPresent ? 1 : 0, extra.c_str());
    // Negative means a formatting error. A length of 3000 means the text was cut, and the 2047
    // characters that fit are still returned.
    return length < 0 ? std::string() : std::string(line);
}

} // namespace ConfigurationObjects
