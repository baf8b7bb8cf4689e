#pragma once

#include <string>
#include <vector>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// One device of the audio registry, in the form the engine's own device
// listing produces: the system's default device has hardware id "-1".
class AudioRegistryDevice : public ConfigurationObjectBase {
public:
    // The device's identifier in the operating system's audio interface.
    std::string hardwareId;
    bool isDefault = false;
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string serialNumber;
    std::string type;
    std::string extra;

    void clear();
    // One line, at most 2047 characters.
    std::string toString() const override;
};
TAVRIX_DECLARE_RECORD_JSON(AudioRegistryDevice)

// Devices that replace the operating system's device lists ("registry" of
// the audio section); an empty list leaves the system's devices in use.
class AudioRegistry : public ConfigurationObjectBase {
public:
    std::vector<AudioRegistryDevice> inputs;
    std::vector<AudioRegistryDevice> outputs;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(AudioRegistry)

} // namespace ConfigurationObjects
