#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavrix/i_discovery_manager.h"
#include "tavrix/i_timeline_manager.h"

class Group;
class ILeafNotifications;
class Leaf;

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
    // A new manager with a reference count of 0 (the Engine takes its own
    // reference); called once per initialisation. Null counts as missing.
    std::function<DiscoveryManager *()> makeDiscoveryManager;
    // Called at every start with timelines enabled. Null counts as missing.
    std::function<std::unique_ptr<TimelineManager>()> makeTimelineManager;
    // A new group with a reference count of 0 (the Engine takes its own
    // reference). Empty or null: this build cannot create groups.
    std::function<Group *()> makeGroup;
    // A new, unstarted relay link reporting to the target with the context
    // (the Engine passes null), the device identifier and the node id.
    // Empty or null: this build cannot create relay groups.
    std::function<std::unique_ptr<Leaf>(ILeafNotifications *target, void *context, const std::string &deviceId,
                                        const std::string &nodeId)>
        makeLeaf;
};
