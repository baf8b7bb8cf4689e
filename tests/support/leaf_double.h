#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/engine_policy_networking.h"
#include "config/zuvanpoint_cluster.h"
#include "tavrix/leaf.h"
#include "tavrix/referenced_buffer.h"

// A relay link for Engine tests: counts its starts, stops, housekeeping and
// round-trip requests, keeps the cluster and settings it was given, and
// raises any of the five link events from a thread of its own.
class LeafDouble : public Leaf {
public:
    LeafDouble(ILeafNotifications *target, void *context, std::string deviceIdText, std::string nodeIdText)
        : deviceId(std::move(deviceIdText)), nodeId(std::move(nodeIdText)), target_(target), context_(context) {}

    void setAddressResolutionPolicy(int32_t policy) override { addressResolutionPolicy = policy; }
    void setBufferPoolLimits(uint64_t pooled, uint64_t active) override {
        maxPooledObjects = pooled;
        maxActiveObjects = active;
    }
    void setUdpStreaming(const ConfigurationObjects::EngineNetworkingZpUdpStreaming &settings) override {
        udpStreaming = settings;
    }
    void setCluster(const ConfigurationObjects::ZuvanpointCluster &given) override { cluster = given; }
    bool hasSameCluster(const ConfigurationObjects::ZuvanpointCluster &other) const override {
        return sameCluster ? sameCluster(cluster, other) : false;
    }
    void start() override { ++starts; }
    void stop() override { ++stops; }
    void performHouseKeeping() override { ++housekeepings; }
    void sendRoundtripRequest() override { ++roundtripRequests; }
    std::string currentZuvanpointHost() const override {
        return cluster.zuvanpoints.empty() ? std::string() : cluster.zuvanpoints.front().host.address;
    }
    void onNetworkConnectivityChanged(bool) override {}

    // ---- stream sends: each call's token, bytes and UDP permission ----
    struct StreamBlob {
        uint16_t token = 0;
        std::vector<uint8_t> bytes;
        bool mayUseUdp = false;
    };
    void sendStreamBlob(uint16_t streamToken, ReferencedBuffer *buffer, bool mayUseUdp) override {
        const uint8_t *data = buffer->data();
        std::lock_guard<std::mutex> lock(streamBlobsMutex);
        streamBlobs.push_back({streamToken, std::vector<uint8_t>(data, data + buffer->length()), mayUseUdp});
    }
    std::mutex streamBlobsMutex;
    std::vector<StreamBlob> streamBlobs;
    // ---- end of stream sends ----

    // Calls the link's listener from a new thread and waits for that thread.
    void raise(const std::function<void(ILeafNotifications &, Leaf *, void *)> &event) {
        std::thread reporter([this, &event] { event(*target_, this, context_); });
        reporter.join();
    }

    // How the double compares clusters (the relay link's own rule).
    std::function<bool(const ConfigurationObjects::ZuvanpointCluster &, const ConfigurationObjects::ZuvanpointCluster &)>
        sameCluster;

    std::string deviceId;
    std::string nodeId;
    void *context() const { return context_; }
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> housekeepings{0};
    std::atomic<int> roundtripRequests{0};
    int32_t addressResolutionPolicy = 0;
    uint64_t maxPooledObjects = 0;
    uint64_t maxActiveObjects = 0;
    ConfigurationObjects::EngineNetworkingZpUdpStreaming udpStreaming;
    ConfigurationObjects::ZuvanpointCluster cluster;

private:
    ILeafNotifications *target_;
    void *context_;
};
