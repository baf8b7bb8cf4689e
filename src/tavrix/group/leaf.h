#pragma once

#include <cstdint>
#include <string>

#include "net/i_leaf_streams.h"
#include "tavrix/group/i_leaf_notifications.h"

namespace ConfigurationObjects {
class EngineNetworkingZpUdpStreaming;
class ZuvanpointCluster;
}  // namespace ConfigurationObjects

// One relay link: a connection to one server of a relay cluster, with
// failover among the cluster's servers, on which every group using it
// registers its own stream. The Engine shares one link among all groups
// configured with an equal cluster and owns it in its shared link list.
//
// The link's work runs on its own queue "leafQ"; the operations below are
// called on "engineMainQ" and only post or stop. Groups reach their streams
// through the ILeafStreams face.
class Leaf : public ILeafStreams {
public:
    virtual ~Leaf() = default;

    // Set once on a new link, before setCluster.
    virtual void setAddressResolutionPolicy(int32_t policy) = 0;
    // Applied to both of the link's buffer pools.
    virtual void setBufferPoolLimits(uint64_t maxPooledObjects, uint64_t maxActiveObjects) = 0;
    virtual void setUdpStreaming(const ConfigurationObjects::EngineNetworkingZpUdpStreaming &settings) = 0;
    // The link keeps its own copy.
    virtual void setCluster(const ConfigurationObjects::ZuvanpointCluster &cluster) = 0;
    // Same connection strategy, same number of entries, and every entry of
    // the link equal (connection settings only) to some entry of the cluster.
    virtual bool hasSameCluster(const ConfigurationObjects::ZuvanpointCluster &cluster) const = 0;

    // Posts the link's "start" task; a running link ignores it.
    virtual void start() = 0;
    // Returns once the link's threads are joined and its connection closed.
    virtual void stop() = 0;
    virtual void performHouseKeeping() = 0;
    virtual void sendRoundtripRequest() = 0;
    // Host address of the cluster entry the link uses now; any thread.
    virtual std::string currentZuvanpointHost() const = 0;
    virtual void onNetworkConnectivityChanged(bool connected) = 0;

    // Read and written only by the Engine on "engineMainQ".
    // Created groups configured on the link.
    int32_t useCount = 0;
    // Joined groups currently using it.
    int32_t joinCount = 0;
    // Monotonic ms after which an unused link may be stopped; 0: none.
    uint64_t idleDeadlineMs = 0;
};
