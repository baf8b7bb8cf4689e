#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "config/discovery_configuration.h"
#include "foundation/reference_counted_object.h"
#include "media/i_pooled_packet.h"

class IDiscoveryListener;
class TaskExecutor;

// What the Engine needs of the discovery manager (DiscoveryManager in this
// area); the Engine gets the object from EngineFactories::makeDiscoveryManager.
//
// Reference counted: a new object has a count of 0; the Engine takes one
// reference while it holds the manager and releases it at cleanup.
class IDiscoveryManager : public ReferenceCountedObject {
public:
    // Tasks of the manager run on this queue (the Engine's "engineMainQ").
    virtual void setTaskQueue(TaskExecutor *queue) = 0;
    virtual void setPacketAllocator(IPooledPacket::IAllocator *allocator) = 0;
    virtual void setListener(IDiscoveryListener *listener) = 0;
    virtual void setMulticastRejoinSecs(int32_t seconds) = 0;
    virtual void setNodeId(const std::string &nodeId) = 0;
    virtual void setToolName(const std::string &toolName) = 0;
    // The policy's "discovery" section; false leaves the manager unstarted.
    virtual bool configure(const ConfigurationObjects::DiscoveryConfiguration &configuration) = 0;
    // Opens the sockets of the enabled protocols; false (and stopped) when
    // one cannot be started.
    virtual bool start() = 0;
    // Closes the sockets, ends the fetches in flight and reports every asset
    // and discovered group undiscovered. Always true.
    virtual bool stop() = 0;
    // The host platform's browse for a service type ("_cheetahs._tcp"),
    // begun at start and ended at stop when trellisware is enabled. Set
    // before start; empty hooks do nothing.
    using ServiceBrowseHook = std::function<void(const char *serviceType)>;
    virtual void setServiceBrowseHooks(ServiceBrowseHook begin, ServiceBrowseHook end) = 0;
    // Called from the Engine's housekeeping on "engineMainQ".
    virtual void performHouseKeeping() = 0;
    // Interrogation results forwarded by the listener; they come back as
    // discovered assets. Called on "engineMainQ".
    virtual void processVennorilQueryResult(const std::string &json) = 0;
    virtual void processTrelliswareQueryResult(const std::string &json1, const std::string &json2) = 0;
    // Groups this node announces: (id, type, rx address, rx port, tx address,
    // tx port); unadvertising an id not advertised does nothing.
    virtual void advertiseGroup(const std::string &groupId, int32_t groupType, const std::string &rxAddress,
                                int32_t rxPort, const std::string &txAddress, int32_t txPort) = 0;
    virtual void unadvertiseGroup(const std::string &groupId) = 0;
    // Services the host's own discovery found, found again or lost.
    virtual void platformServiceDiscovered(const std::string &serviceId, const std::string &serviceJson) = 0;
    virtual void platformServiceRediscovered(const std::string &serviceId, const std::string &serviceJson) = 0;
    virtual void platformServiceUndiscovered(const std::string &serviceId) = 0;
};
