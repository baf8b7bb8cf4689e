#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// The makers through which the Engine obtains the objects of other areas.
// A wiring file outside the Engine fills it; tests fill it with doubles. An
// empty maker means the object is missing: the Engine logs one line and goes
// on without it.
struct EngineFactories {
    // direction 1 lists capture devices, 2 playback devices.
    std::function<std::vector<SystemAudioDeviceInfo>(int32_t direction)> enumerateAudioDevices;
};
