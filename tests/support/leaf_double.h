/*
 * Stands in for a relay link in both directions. Calls from the code under test end up in
 * counters, stored settings and stream records, while the test sends events back through raise()
 * for the link and forEachStream() for its streams. Both run the listener on a new thread and join
 * it before returning, so the effects of the callback itself are in place when the test goes on.
 * Nothing is raised by itself: a successful start() reports no connection. The stream records are
 * guarded by streamMutex_, the counters are atomic, and the settings and the cluster have no lock.
 */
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
#include "media/referenced_buffer.h"
#include "relay/i_stream_notifications.h"
#include "relay/leaf.h"

// A relay link for Engine tests: counts its starts, stops, housekeeping and
// round-trip requests, keeps the cluster and settings it was given, and
// raises any of the five link events from a thread of its own. Its stream
// face records registrations and sent blobs, and tests script the stream
// events (connect, disconnect with a reason, media) and the queue state.
class LeafDouble : public Leaf {
public:
    // Neither pointer is owned. The target must be valid whenever raise() runs; the context is
    // only handed back to the listener.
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
    bool setCluster(const ConfigurationObjects::ZuvanpointCluster &given) override {
        cluster = given;
        return true;
    }
    bool hasSameCluster(const ConfigurationObjects::ZuvanpointCluster &other) const override {
        // Without a comparison set, every cluster counts as different, even an identical one.
        return sameCluster ? sameCluster(cluster, other) : false;
    }
    bool start() override {
        ++starts;
        // Failed starts are counted in starts as well: with startFailuresLeft at 2, the first two
        // calls return false, the third returns true, and starts is then 3.
        if (startFailuresLeft.load() > 0) {
            --startFailuresLeft;
            return false;
        }
        return true;
    }
    void stop() override { ++stops; }
    void performHouseKeeping() override { ++housekeepings; }
    void sendRoundtripRequest() override { ++roundtripRequests; }
    std::string currentZuvanpointHost() const override {
        // The first entry of the stored cluster, whether or not anything connected;
        // currentZuvanpointAddress() returns separate text that the test sets.
        return cluster.zuvanpoints.empty() ? std::string() : cluster.zuvanpoints.front().host.address;
    }
    void onNetworkConnectivityChanged(bool) override {}

    // ---- streams (ILeafStreams) ----
    struct StreamRegistration {
        // registerStream() fills these fields by position, so their order must match its
        // initializer.
        IStreamNotifications *target = nullptr;
        std::string missionId;
        std::string streamId;
        std::string rxAddress;
        int32_t rxPort = 0;
        std::string txAddress;
        int32_t txPort = 0;
        bool forwardToUnicastMesh = false;
        uint32_t securityLevel = 0;
        uint16_t token = 0;
    };
    struct SentBlob {
        uint16_t token = 0;
        std::vector<uint8_t> bytes;
        bool mayUseUdp = false;
    };

    uint16_t registerStream(IStreamNotifications *target, const std::string &missionId, const std::string &streamId,
                            const std::string &rxAddress, int32_t rxPort, const std::string &txAddress, int32_t txPort,
                            bool forwardToUnicastMesh, uint32_t securityLevel) override {
        std::lock_guard<std::mutex> lock(streamMutex_);
        // A refusal records nothing and uses up no token.
        if (refuseRegistrations) return 0;
        // Tokens are handed out in order, 1, 2, 3, and one given up through unregisterStream() is
        // not handed out again for the next stream.
        StreamRegistration registration{target,  missionId, streamId, rxAddress, rxPort, txAddress,
                                        txPort,  forwardToUnicastMesh, securityLevel, nextToken_++};
        registrations_.push_back(registration);
        return registration.token;
    }
    bool unregisterStream(uint16_t clientToken) override {
        std::lock_guard<std::mutex> lock(streamMutex_);
        // Noted even when no such stream is registered, so a test can see a token given up twice;
        // the answer is true in that case too.
        unregisteredTokens_.push_back(clientToken);
        registrations_.erase(std::remove_if(registrations_.begin(), registrations_.end(),
                                            [clientToken](const StreamRegistration &r) { return r.token == clientToken; }),
                             registrations_.end());
        return true;
    }
    void sendStreamBlob(uint16_t clientToken, ReferencedBuffer *buffer, bool mayUseUdp) override {
        std::lock_guard<std::mutex> lock(streamMutex_);
        SentBlob blob;
        blob.token = clientToken;
        blob.mayUseUdp = mayUseUdp;
        // The bytes are copied, so the record does not depend on the buffer after this call. A
        // null buffer is recorded as a blob without bytes, and the token is not checked against
        // the registrations.
        if (buffer != nullptr) blob.bytes.assign(buffer->data(), buffer->data() + buffer->length());
        sentBlobs_.push_back(std::move(blob));
    }
    bool isOutboundQueueEmpty() override { return outboundQueueEmpty.load(); }
    std::string currentZuvanpointAddress() const override {
        std::lock_guard<std::mutex> lock(streamMutex_);
        return zuvanpointAddress_;
    }

    void setZuvanpointAddress(const std::string &address) {
        std::lock_guard<std::mutex> lock(streamMutex_);
        zuvanpointAddress_ = address;
    }
    std::vector<StreamRegistration> registrations() const {
        std::lock_guard<std::mutex> lock(streamMutex_);
        return registrations_;
    }
    std::vector<uint16_t> unregisteredTokens() const {
        std::lock_guard<std::mutex> lock(streamMutex_);
        return unregisteredTokens_;
    }
    std::vector<SentBlob> sentBlobs() const {
        std::lock_guard<std::mutex> lock(streamMutex_);
        return sentBlobs_;
    }
    // The stream events, each raised for every registered stream from a
    // thread of its own (standing in for the link's queue), waited for.
    void connectStreams() {
        forEachStream([this](const StreamRegistration &r) { r.target->onStreamConnected(this, r.token); });
    }
    void disconnectStreams(int32_t reason) {
        forEachStream(
            [this, reason](const StreamRegistration &r) { r.target->onStreamDisconnected(this, r.token, reason); });
    }
    void streamData(const std::vector<uint8_t> &bytes) {
        // Capturing the bytes by reference is enough, since forEachStream() returns only after its
        // thread has ended.
        forEachStream([this, &bytes](const StreamRegistration &r) {
            r.target->onStreamData(this, r.token, bytes.data(), bytes.size());
        });
    }

    // registerStream answers 0 while set.
    std::atomic<bool> refuseRegistrations{false};
    // What isOutboundQueueEmpty() answers; atomic, so a test can change it while another thread is
    // asking.
    std::atomic<bool> outboundQueueEmpty{true};

    // Calls the link's listener from a new thread and waits for that thread.
    void raise(const std::function<void(ILeafNotifications &, Leaf *, void *)> &event) {
        // The caller must not hold a lock that the listener needs: it waits in join() while the
        // callback runs on the other thread, and neither would get any further.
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
    // So many starts fail before one succeeds.
    std::atomic<int> startFailuresLeft{0};
    std::atomic<int> stops{0};
    std::atomic<int> housekeepings{0};
    std::atomic<int> roundtripRequests{0};
    int32_t addressResolutionPolicy = 0;
    uint64_t maxPooledObjects = 0;
    uint64_t maxActiveObjects = 0;
    ConfigurationObjects::EngineNetworkingZpUdpStreaming udpStreaming;
    ConfigurationObjects::ZuvanpointCluster cluster;

private:
    void forEachStream(const std::function<void(const StreamRegistration &)> &event) {
        // Works on a copy so that streamMutex_ is free during the callbacks, which may register,
        // unregister or send and would otherwise block on it. A stream unregistered during the
        // round therefore still gets its event from the copy, so its target must stay alive until
        // the round ends, and a stream added meanwhile gets none.
        const std::vector<StreamRegistration> current = registrations();
        std::thread reporter([&current, &event] {
            for (const StreamRegistration &r : current) event(r);
        });
        reporter.join();
    }

    ILeafNotifications *target_;
    void *context_;
    mutable std::mutex streamMutex_;
    std::vector<StreamRegistration> registrations_;
    std::vector<uint16_t> unregisteredTokens_;
    std::vector<SentBlob> sentBlobs_;
    // Starts at 1 because registerStream() uses 0 for a refusal.
    uint16_t nextToken_ = 1;
    // Given out until setZuvanpointAddress() replaces it; setCluster() does not touch it.
    std::string zuvanpointAddress_ = "relay.test:7443";
};
