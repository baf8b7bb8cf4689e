#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// One audio device of the engine, as exchanged with a host: registered by it
// or listed to it.
class AudioDeviceDescriptor : public ConfigurationObjectBase {
public:
    // Any number is carried; the registration checks the range.
    enum Direction : int32_t {
        dirUnknown = 0,
        dirInput = 1,
        dirOutput = 2,
    };

    // The device's number in the engine's audio device registry.
    int32_t deviceId = 0;
    int32_t samplingRate = 0;
    int32_t channels = 0;
    Direction direction = dirUnknown;
    int32_t boostPercentage = 0;
    // An application-defined device: the host supplies or takes its audio.
    bool isAdad = false;
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string hardwareId;
    std::string serialNumber;
    bool isDefault = false;
    std::string type;
    std::string extra;
    bool isPresent = false;

    void clear();
    bool deserialize(const char *text);
    // One line, at most 2047 characters; isPresent appears as "present".
    std::string toString() const override;
};
TAVRIX_DECLARE_RECORD_JSON(AudioDeviceDescriptor)

} // namespace ConfigurationObjects
