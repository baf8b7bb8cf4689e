// The device and platform requests of the C interface: application audio and
// network device registration, the device and interface listings, platform
// change and service notices, the two platform discovery hooks, and the
// presence descriptor and mission id requests. Registration and listings run
// on the caller's thread; notices are queued on apiCallQ, those that need a
// started engine in one step with the look at the run state.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/list_of_network_interface_device.h"
#include "foundation/i_logger.h"
#include "foundation/network_utils.h"
#include "foundation/task_executor.h"
#include "platform/platform_net.h"
#include "tavrix.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/engine/engine.h"

namespace {

constexpr const char *kTag = LibraryFrame::kTag;
LibraryFrame &frame() { return LibraryFrame::instance(); }

std::string copyText(const char *text) { return text != nullptr ? text : ""; }

template <class... Args> void debugLine(const char *format, Args... args) {
    if (ILogger *logger = frame().logger()) logger->debug(kTag, format, args...);
}

// A fixed text, never read as a format.
void debugLine(const char *text) { debugLine("%s", text); }

enum class Guards { initialized, started };

// The guards; 0 when they pass, else the export's result.
int32_t checkGuards(const char *exportName, Guards guards) {
    LibraryFrame &f = frame();
    if (!f.guardInitialized(exportName)) return -2;
    if (guards == Guards::started && !f.guardStarted(exportName)) return -5;
    return 0;
}

// Queues the task under the export's name; it runs with the engine, when the
// initialisation made one. For the notices a stopped engine accepts; the
// submission's outcome is not looked at.
void queue(const char *exportName, std::function<void(Engine &)> call) {
    if (std::shared_ptr<TaskExecutor> apiCallQ = frame().apiCallQ()) {
        apiCallQ->submit(exportName, [call = std::move(call)] {
            if (Engine *engine = frame().engine.load()) call(*engine);
        });
    }
}

// Queues the task while the engine is started: 0, or -5 when a stop has
// begun since the guard passed (the task would otherwise run after the
// stop, on a stopped engine, and the notice be lost unseen).
int32_t queueWhileStarted(const char *exportName, std::function<void(Engine &)> call) {
    return frame().queueWhileStarted(exportName, [call = std::move(call)] {
        if (Engine *engine = frame().engine.load()) call(*engine);
    });
}

// The guarded body of the synchronous device members: -2 (or -5) from the
// guards, -1 without an engine, else what the call gives.
template <class F> int32_t withEngine(const char *exportName, F &&call) {
    if (int32_t refused = checkGuards(exportName, Guards::initialized)) return refused;
    Engine *engine = frame().engine.load();
    if (engine == nullptr) return -1;
    return call(*engine);
}

std::string networkInterfacesJson() {
    ConfigurationObjects::ListOfNetworkInterfaceDevice devices;
    for (const NicInfo &nic : Utils::enumerateNetworkInterfaces()) {
        const int32_t family = platformFamilyToJson(nic.family);
        // Only unicast IPv4 and IPv6 addresses that have a text form.
        if ((family != kJsonFamilyIpv4 && family != kJsonFamilyIpv6) || nic.address[0] == '\0') continue;
        ConfigurationObjects::NetworkInterfaceDevice device;
        device.name = nic.name;
        device.friendlyName = nic.friendlyName;
        device.description = nic.description;
        device.family = family;
        device.address = nic.address;
        device.available = nic.available;
        device.isLoopback = nic.isLoopback;
        device.supportsMulticast = nic.supportsMulticast;
        devices.list.push_back(std::move(device));
    }
    try {
        return devices.serialize(-1);
    } catch (...) {
        return "{}";
    }
}

void notDefinedForThisPlatform(const char *hookName) {
    if (ILogger *logger = frame().logger()) logger->fatal(kTag, "%s not defined for this platform", hookName);
}

}  // namespace

extern "C" {

// ---- application audio devices ----

TAVRIX_API int32_t tavrixAudioDeviceRegister(const char *audioDeviceDescriptorJson,
                                             TavrixAudioDeviceControlFunction controlFunction) {
    return runExport("tavrixAudioDeviceRegister", -1, [&] {
        return withEngine("tavrixAudioDeviceRegister", [&](Engine &engine) {
            const std::string json = copyText(audioDeviceDescriptorJson);
            debugLine("tavrixAudioDeviceRegister(%s)", json.c_str());
            frame().noteTooDeepJson("tavrixAudioDeviceRegister", "audioDeviceDescriptorJson", json.c_str());
            return engine.audioDeviceRegister(json.c_str(), controlFunction);
        });
    });
}

TAVRIX_API int32_t tavrixAudioDeviceUnregister(int32_t deviceId) {
    return runExport("tavrixAudioDeviceUnregister", -1, [&] {
        return withEngine("tavrixAudioDeviceUnregister", [&](Engine &engine) {
            const auto id = static_cast<uint16_t>(deviceId);
            debugLine("tavrixAudioDeviceUnregister(%d)", static_cast<int>(id));
            return engine.audioDeviceUnregister(id);
        });
    });
}

TAVRIX_API const char *tavrixGetAudioDevices(void) {
    return runExport("tavrixGetAudioDevices", LibraryFrame::setResultText(""), [] {
        LibraryFrame::setResultText("");
        LibraryFrame &f = frame();
        Engine *engine = f.engine.load();
        if (!f.isInitialized() || engine == nullptr) {
            if (ILogger *logger = f.logger()) logger->warning(kTag, "not initialized");
            return LibraryFrame::setResultText("");
        }
        // The list is built on the engine's queue, which waits for this call
        // when it comes from there (an event callback may ask as usual).
        if (f.refuseWaitOnQueueThread("tavrixGetAudioDevices", LibraryFrame::kEngineQueues)) {
            return LibraryFrame::setResultText("");
        }
        return LibraryFrame::setResultText(engine->getAudioDevicesJson());
    });
}

TAVRIX_API int32_t tavrixRefreshAudioDevices(void) {
    return runExport("tavrixRefreshAudioDevices", -1, [] {
        if (int32_t refused = checkGuards("tavrixRefreshAudioDevices", Guards::started)) return refused;
        debugLine("tavrixRefreshAudioDevices");
        return queueWhileStarted("tavrixRefreshAudioDevices", [](Engine &engine) { engine.refreshAudioDevices(); });
    });
}

// ---- application network devices and the host's interfaces ----

TAVRIX_API int32_t tavrixNetworkDeviceRegister(const char *networkDeviceDescriptorJson,
                                               TavrixNetworkDeviceControlFunction controlFunction) {
    return runExport("tavrixNetworkDeviceRegister", -1, [&] {
        return withEngine("tavrixNetworkDeviceRegister", [&](Engine &engine) {
            const std::string json = copyText(networkDeviceDescriptorJson);
            debugLine("tavrixNetworkDeviceRegister(%s)", json.c_str());
            frame().noteTooDeepJson("tavrixNetworkDeviceRegister", "networkDeviceDescriptorJson", json.c_str());
            return engine.networkDeviceRegister(json.c_str(), controlFunction);
        });
    });
}

TAVRIX_API int32_t tavrixNetworkDeviceUnregister(int32_t deviceId) {
    return runExport("tavrixNetworkDeviceUnregister", -1, [&] {
        return withEngine("tavrixNetworkDeviceUnregister", [&](Engine &engine) {
            const auto id = static_cast<uint16_t>(deviceId);
            debugLine("tavrixNetworkDeviceUnregister(%d)", static_cast<int>(id));
            return engine.networkDeviceUnregister(id);
        });
    });
}

TAVRIX_API const char *tavrixGetNetworkInterfaceDevices(void) {
    return runExport("tavrixGetNetworkInterfaceDevices", LibraryFrame::setResultText(""), [] {
        LibraryFrame::setResultText("");
        return LibraryFrame::setResultText(networkInterfacesJson());
    });
}

TAVRIX_API const char *tavrixGetHardwareReport(void) {
    return runExport("tavrixGetHardwareReport", LibraryFrame::setResultText(""), [] {
        debugLine("tavrixGetHardwareReport()");
        // This host has no hardware report.
        return LibraryFrame::setResultText("");
    });
}

// ---- platform notices ----

TAVRIX_API int32_t tavrixPlatformNotifyChanges(const char *changesJson) {
    return runExport("tavrixPlatformNotifyChanges", -1, [&] {
        // Accepted while the engine is stopped: the host's platform state
        // matters before the first start too.
        if (int32_t refused = checkGuards("tavrixPlatformNotifyChanges", Guards::initialized)) return refused;
        std::string json = copyText(changesJson);
        debugLine("tavrixPlatformNotifyChanges()");
        frame().noteTooDeepJson("tavrixPlatformNotifyChanges", "changesJson", json.c_str());
        queue("tavrixPlatformNotifyChanges",
              [json = std::move(json)](Engine &engine) { engine.platformNotifyChanges(json.c_str()); });
        return 0;
    });
}

TAVRIX_API int32_t tavrixPlatformServiceDiscovered(const char *serviceId, const char *serviceJson) {
    return runExport("tavrixPlatformServiceDiscovered", -1, [&] {
        if (int32_t refused = checkGuards("tavrixPlatformServiceDiscovered", Guards::started)) return refused;
        std::string id = copyText(serviceId);
        std::string json = copyText(serviceJson);
        debugLine("tavrixPlatformServiceDiscovered(%s, %s)", id.c_str(), json.c_str());
        frame().noteTooDeepJson("tavrixPlatformServiceDiscovered", "serviceJson", json.c_str());
        return queueWhileStarted("tavrixPlatformServiceDiscovered",
                                 [id = std::move(id), json = std::move(json)](Engine &engine) {
                                     engine.platformServiceDiscovered(id.c_str(), json.c_str());
                                 });
    });
}

TAVRIX_API int32_t tavrixPlatformServiceRediscovered(const char *serviceId, const char *serviceJson) {
    return runExport("tavrixPlatformServiceRediscovered", -1, [&] {
        if (int32_t refused = checkGuards("tavrixPlatformServiceRediscovered", Guards::started)) return refused;
        std::string id = copyText(serviceId);
        std::string json = copyText(serviceJson);
        debugLine("tavrixPlatformServiceRediscovered(%s, %s)", id.c_str(), json.c_str());
        frame().noteTooDeepJson("tavrixPlatformServiceRediscovered", "serviceJson", json.c_str());
        return queueWhileStarted("tavrixPlatformServiceRediscovered",
                                 [id = std::move(id), json = std::move(json)](Engine &engine) {
                                     engine.platformServiceRediscovered(id.c_str(), json.c_str());
                                 });
    });
}

TAVRIX_API int32_t tavrixPlatformServiceUndiscovered(const char *serviceId) {
    return runExport("tavrixPlatformServiceUndiscovered", -1, [&] {
        if (int32_t refused = checkGuards("tavrixPlatformServiceUndiscovered", Guards::started)) return refused;
        std::string id = copyText(serviceId);
        debugLine("tavrixPlatformServiceUndiscovered(%s)", id.c_str());
        return queueWhileStarted("tavrixPlatformServiceUndiscovered", [id = std::move(id)](Engine &engine) {
            engine.platformServiceUndiscovered(id.c_str());
        });
    });
}

// The engine's discovery asks the host platform to run its own service
// discovery through these; this host has none, so they only say so.
TAVRIX_API void PlatformRequestBeginServiceDiscovery(const char *serviceType, intptr_t value) {
    (void)serviceType;
    (void)value;
    runExport("PlatformRequestBeginServiceDiscovery", 0, [] {
        notDefinedForThisPlatform("PlatformRequestBeginServiceDiscovery");
        return 0;
    });
}

TAVRIX_API void PlatformRequestEndServiceDiscovery(const char *serviceType, intptr_t value) {
    (void)serviceType;
    (void)value;
    runExport("PlatformRequestEndServiceDiscovery", 0, [] {
        notDefinedForThisPlatform("PlatformRequestEndServiceDiscovery");
        return 0;
    });
}

// ---- presence descriptor and mission id ----

TAVRIX_API int32_t tavrixUpdatePresenceDescriptor(const char *groupId, const char *presenceDescriptorJson,
                                                  int32_t sendNow) {
    return runExport("tavrixUpdatePresenceDescriptor", -1, [&] {
        if (int32_t refused = checkGuards("tavrixUpdatePresenceDescriptor", Guards::started)) return refused;
        std::string id = copyText(groupId);
        std::string json = copyText(presenceDescriptorJson);
        // Only 1 asks for an announcement now.
        const bool now = sendNow == 1;
        debugLine("tavrixUpdatePresenceDescriptor()");
        frame().noteTooDeepJson("tavrixUpdatePresenceDescriptor", "presenceDescriptorJson", json.c_str());
        return queueWhileStarted("tavrixUpdatePresenceDescriptor",
                                 [id = std::move(id), json = std::move(json), now](Engine &engine) {
                                     engine.updatePresenceDescriptor(id.c_str(), json.c_str(), now);
                                 });
    });
}

TAVRIX_API int32_t tavrixSetMissionId(const char *missionId) {
    return runExport("tavrixSetMissionId", -1, [&] {
        // Accepted before the start: groups created later take it.
        if (int32_t refused = checkGuards("tavrixSetMissionId", Guards::initialized)) return refused;
        std::string id = copyText(missionId);
        debugLine("tavrixSetMissionId(%s)", id.c_str());
        queue("tavrixSetMissionId", [id = std::move(id)](Engine &engine) { engine.setMissionId(id.c_str()); });
        return 0;
    });
}

}  // extern "C"
