/*
 * Keeps the table of application-supplied network devices and opens datagram connections over
 * either UDP or one of those devices. Registration parses a descriptor, gives it an id and stores
 * it with its control function; opening a connection later finds the entry by device name and
 * passes the function and id to the transport factory. Start, stop, write and read requests do not
 * consult the table, since their caller supplies the control function. Access to the table is
 * guarded by deviceMutex_, which is released before a factory is called.
 */
#include "tavrix/engine/engine.h"

#include <strings.h>

#include <memory>
#include <mutex>

#include "tavrix/engine/engine_log.h"

namespace {

// The largest int16_t, the type the table's keys are cast to, so an issued id survives the cast
// unchanged and stays positive.
constexpr int32_t kMaxNetworkDeviceId = 32767;

constexpr int32_t kNetworkDeviceStart = 0;
constexpr int32_t kNetworkDeviceStop = 1;
constexpr int32_t kNetworkDeviceWrite = 2;
constexpr int32_t kNetworkDeviceRead = 3;

// Returns -1 without a control function, otherwise whatever that function returns. The meaning of
// buffer, size and value depends on the operation; start and stop pass none of them.
int32_t callDevice(NetworkDeviceControlFn controlFn, uint16_t deviceId, int32_t operation, const char *text,
                   uint8_t *buffer, int32_t size, int32_t value) {
    if (controlFn == nullptr) return -1;
    return controlFn(deviceId, operation, text, buffer, size, value, 0, 0);
}

} // namespace

// The caller must hold deviceMutex_, which covers both the counter and the table. The search
// resumes after the last id issued, so a freed id is not handed out again at once. After 32767 the
// counter steps to 32768, is out of range and becomes 1. Returns 0 when every id is taken.
int32_t Engine::nextNetworkDeviceId() {
    // Bounded: with every id taken the counter would otherwise spin forever.
    for (int32_t tries = 0; tries < kMaxNetworkDeviceId; ++tries) {
        ++networkIdCounter_;
        if (networkIdCounter_ < 1 || networkIdCounter_ > kMaxNetworkDeviceId) networkIdCounter_ = 1;
        if (networkDevices_.find(static_cast<int16_t>(networkIdCounter_)) == networkDevices_.end()) {
            return networkIdCounter_;
        }
    }
    return 0;
}

// Returns the new id, from 1 to 32767, or -2 if the descriptor does not parse or no id is free.
// Parsing comes before the lock, so a bad descriptor uses up no id.
int32_t Engine::networkDeviceRegister(const char *descriptorJson, NetworkDeviceControlFn controlFn) {
    auto entry = std::make_shared<RegistryNetworkDevice>();
    entry->controlFn = controlFn;
    if (!entry->descriptor.deserialize(descriptorJson)) {
        EngineLog::error("cannot parse network device descriptor JSON configuration");
        return -2;
    }
    std::lock_guard<std::recursive_mutex> lock(deviceMutex_);
    const int32_t id = nextNetworkDeviceId();
    if (id == 0) {
        EngineLog::error("networkDeviceRegister found no free device id");
        return -2;
    }
    // Replaces any id the JSON supplied, so the descriptor agrees with its table key.
    entry->descriptor.deviceId = id;
    EngineLog::debug("networkDeviceRegister returning an id of %d", id);
    networkDevices_[static_cast<int16_t>(id)] = std::move(entry);
    return id;
}

// Returns 0 even when the id was not registered.
int32_t Engine::networkDeviceUnregister(uint16_t deviceId) {
    std::lock_guard<std::recursive_mutex> lock(deviceMutex_);
    networkDevices_.erase(static_cast<int16_t>(deviceId));
    return 0;
}

int32_t Engine::appNetworkDeviceStart(uint16_t deviceId, const char *text, NetworkDeviceControlFn controlFn) {
    return callDevice(controlFn, deviceId, kNetworkDeviceStart, text, nullptr, 0, 0);
}

int32_t Engine::appNetworkDeviceStop(uint16_t deviceId, const char *text, NetworkDeviceControlFn controlFn) {
    return callDevice(controlFn, deviceId, kNetworkDeviceStop, text, nullptr, 0, 0);
}

int32_t Engine::appNetworkDeviceWrite(uint16_t deviceId, const uint8_t *bytes, int32_t length, int32_t value,
                                      const char *text, NetworkDeviceControlFn controlFn) {
    // The device only reads what it is given to write.
    return callDevice(controlFn, deviceId, kNetworkDeviceWrite, text, const_cast<uint8_t *>(bytes), length, value);
}

int32_t Engine::appNetworkDeviceRead(uint16_t deviceId, uint8_t *buffer, int32_t capacity, int32_t waitMs,
                                     const char *text, NetworkDeviceControlFn controlFn) {
    // The wait time travels in the same argument that a write uses for its value.
    return callDevice(controlFn, deviceId, kNetworkDeviceRead, text, buffer, capacity, waitMs);
}

// An empty or null device name selects UDP. Any other name is matched without regard to case, and
// the first match in the table's order wins. Returns null when there is no match or the needed
// factory is not set.
IDatagramSocketConnection *Engine::createDatagramSocketConnection(const char *networkDeviceName,
                                                                  const char *connectionName, int32_t flags,
                                                                  IPacketReceiver *receiver, uint64_t contextTag) {
    if (networkDeviceName == nullptr || networkDeviceName[0] == '\0') {
        if (!factories_.makeUdpConnection) {
            EngineLog::error("no UDP socket connection available - cannot create connection '%s'",
                             connectionName != nullptr ? connectionName : "");
            return nullptr;
        }
        return factories_.makeUdpConnection(connectionName, flags, receiver, contextTag);
    }

    NetworkDeviceControlFn controlFn = nullptr;
    int32_t deviceId = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(deviceMutex_);
        for (const auto &item : networkDevices_) {
            if (strcasecmp(item.second->descriptor.name.c_str(), networkDeviceName) == 0) {
                controlFn = item.second->controlFn;
                deviceId = item.first;
                break;
            }
        }
    }
    // Ids start at 1, so 0 can stand for no match.
    if (deviceId == 0) return nullptr;
    if (!factories_.makeAppTransport) {
        EngineLog::error("no application transport available - cannot create connection '%s'",
                         connectionName != nullptr ? connectionName : "");
        return nullptr;
    }
    return factories_.makeAppTransport(connectionName, flags, receiver, contextTag, controlFn,
                                       static_cast<uint16_t>(deviceId));
}

void Engine::releaseDatagramSocketConnection(IDatagramSocketConnection *connection) {
    if (connection == nullptr) return;
    if (!factories_.releaseDatagramConnection) {
        EngineLog::error("no datagram connection release available - connection %p left running",
                         static_cast<void *>(connection));
        return;
    }
    factories_.releaseDatagramConnection(connection);
}
