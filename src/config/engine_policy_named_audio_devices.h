#pragma once

#include <string>
#include <vector>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// An audio device named by the engine policy. Unlike a registry entry its
// identifier key is "id".
class NamedAudioDevice : public ConfigurationObjectBase {
public:
    std::string name;
    std::string manufacturer;
    std::string model;
    // Hardware identifier of the device.
    std::string id;
    std::string serialNumber;
    std::string type;
    std::string extra;
    bool isDefault = false;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(NamedAudioDevice)

// Devices the engine adds to its audio device registry ("namedAudioDevices").
class EnginePolicyNamedAudioDevices : public ConfigurationObjectBase {
public:
    std::vector<NamedAudioDevice> inputs;
    std::vector<NamedAudioDevice> outputs;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(EnginePolicyNamedAudioDevices)

} // namespace ConfigurationObjects
