#pragma once

#include <cstdint>
#include <string>

// The control function of an audio device the host application serves:
// (device id, instance id, operation, 0) -> result. Operations: 1 create an
// instance (the result is its id; below 1 for none), 2 destroy it, 3 start it
// (0 = started), 4 stop it.
using AudioDeviceControlFn = int32_t (*)(uint16_t deviceId, uint16_t instanceId, int32_t operation, intptr_t);

// One operating system audio device as its enumeration lists it.
struct SystemAudioDeviceInfo {
    std::string hardwareId;
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string serialNumber;
    bool isDefault = false;
    std::string type;
    std::string extra;
};
