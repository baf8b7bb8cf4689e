#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavrix/audio/audio_device_info.h"
#include "tavrix/audio/i_recording.h"
#include "discovery/i_discovery_manager.h"
#include "tavrix/engine/i_timeline_manager.h"

class AbstractedSpeaker;
class ApplicationMicrophone;
class ApplicationSpeaker;
class AudioInput;
class AudioOutput;
class Engine;
class FileMicrophone;
class Group;
class IDatagramSocketConnection;
class ILeafNotifications;
class IPacketReceiver;
class Leaf;
class NullSpeaker;

// The control function of a network device the host application serves:
// (device id, operation, text, buffer, size, signed value, 0, 0) -> result.
// Operations: 0 start (0 = started), 1 stop, 2 write (bytes, length),
// 3 read (buffer, capacity, wait in ms; the byte count, below 1 for none).
using NetworkDeviceControlFn = int32_t (*)(uint16_t deviceId, int32_t operation, const char *text, uint8_t *buffer,
                                           int32_t size, int32_t value, int64_t reserved1, int64_t reserved2);

// The makers through which the Engine obtains the objects of other areas.
// A wiring file outside the Engine fills it; tests fill it with doubles. An
// empty maker means the object is missing: the Engine logs one line and goes
// on without it.
struct EngineFactories {
    // direction 1 lists capture devices, 2 playback devices.
    std::function<std::vector<SystemAudioDeviceInfo>(int32_t direction)> enumerateAudioDevices;
    // A new manager with a reference count of 0 (the Engine takes its own
    // reference); called once per initialisation. Null counts as missing.
    std::function<IDiscoveryManager *()> makeDiscoveryManager;
    // The host platform's service browse (begun and ended by discovery for
    // "_cheetahs._tcp"); empty does nothing.
    std::function<void(const char *serviceType)> beginServiceBrowse;
    std::function<void(const char *serviceType)> endServiceBrowse;
    // Called at every start with timelines enabled. Null counts as missing.
    std::function<std::unique_ptr<ITimelineManager>()> makeTimelineManager;
    // Datagram connections of groups, new and unstarted; every connection
    // they make goes back through releaseDatagramConnection. Null counts as
    // failure. (connection name, flags, packet receiver, context tag).
    std::function<IDatagramSocketConnection *(const char *name, int32_t flags, IPacketReceiver *receiver,
                                              uint64_t contextTag)>
        makeUdpConnection;
    // The same over a registered application network device.
    std::function<IDatagramSocketConnection *(const char *name, int32_t flags, IPacketReceiver *receiver,
                                              uint64_t contextTag, NetworkDeviceControlFn controlFn,
                                              uint16_t deviceId)>
        makeAppTransport;
    // Stops a connection made above (joining its threads) and deletes it.
    // The connection classes live in another area: the Engine never touches
    // them itself.
    std::function<void(IDatagramSocketConnection *connection)> releaseDatagramConnection;
    // A new group with a reference count of 0 (the Engine takes its own
    // reference). Empty or null: this build cannot create groups.
    std::function<Group *()> makeGroup;
    // A new, unstarted relay link reporting to the target with the context
    // (the Engine passes null), the device identifier and the node id.
    // Empty or null: this build cannot create relay groups.
    std::function<std::unique_ptr<Leaf>(ILeafNotifications *target, void *context, const std::string &deviceId,
                                        const std::string &nodeId)>
        makeLeaf;

    // Audio devices: new and unconfigured, with a reference count of 0 (the
    // Engine takes its own references). Empty or null: this build has no such
    // device, and the request that needed it gets null. The native devices
    // are the platform's own capture and playback devices.
    std::function<AudioInput *()> makeNativeMicrophone;
    std::function<ApplicationMicrophone *()> makeApplicationMicrophone;
    std::function<FileMicrophone *()> makeFileMicrophone;
    std::function<AudioOutput *()> makeNativeSpeaker;
    std::function<ApplicationSpeaker *()> makeApplicationSpeaker;
    std::function<NullSpeaker *()> makeNullSpeaker;
    std::function<AbstractedSpeaker *()> makeAbstractedSpeaker;

    // A new, unstarted recording of the input into the file, at most maxMs
    // long. Empty or null: this build cannot record.
    std::function<std::unique_ptr<IRecording>(Engine *engine, AudioInput *input, const std::string &fileName,
                                             uint32_t maxMs)>
        makeRecording;
};
