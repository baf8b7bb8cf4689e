#pragma once

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/discovery_manager.h"
#include "discovery/i_discovery_listener.h"
#include "foundation/task_executor.h"
#include "media/blob_packet.h"
#include "media/threadsafe_object_pool.h"
#include "support/manual_clock.h"
#include "support/net_namespace.h"
#include "support/wait_until.h"

// Records every report as "<operation> <id> <json>" (forwarded documents as
// "forwardVennoril <doc>" and "forwardTrellisware <doc1>|<doc2>").
class RecordingDiscoveryListener : public IDiscoveryListener {
public:
    void onGroupAssetDiscovered(const char *id, const char *json) override { add("assetDiscovered", id, json); }
    void onGroupAssetRediscovered(const char *id, const char *json) override { add("assetRediscovered", id, json); }
    void onGroupAssetUndiscovered(const char *id, const char *json) override { add("assetUndiscovered", id, json); }
    void onGroupDiscovered(const char *id, const char *json) override { add("groupDiscovered", id, json); }
    void onGroupRediscovered(const char *id, const char *json) override { add("groupRediscovered", id, json); }
    void onGroupUndiscovered(const char *id, const char *json) override { add("groupUndiscovered", id, json); }
    void onForwardVennorilQueryToActiveDiscoveryManager(const char *json) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::string("forwardVennoril ") + json);
    }
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char *json1, const char *json2) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::string("forwardTrellisware ") + json1 + "|" + json2);
    }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    // Events that begin with `prefix`.
    size_t count(const std::string &prefix) {
        size_t n = 0;
        for (const std::string &event : events()) n += event.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    bool waitFor(const std::string &prefix, size_t n = 1) {
        return waitUntil([&] { return count(prefix) >= n; });
    }

private:
    void add(const char *what, const char *id, const char *json) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::string(what) + " " + id + " " + json);
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
};

class BlobAllocator : public IPooledPacket::IAllocator {
public:
    IPooledPacket *allocatePacket(int32_t kind) override {
        return kind == IPooledPacket::kBlob ? pool.acquireTyped() : nullptr;
    }
    ThreadsafeObjectPool<BlobPacket> pool;
};

// A manager on its own queue, test clock and recording listener.
struct ManagerHarness {
    ManagerHarness() {
        queue.setName("engineMainQ");
        queue.start(ThreadClass::normal);
        manager = new DiscoveryManager();
        manager->addRef();
        manager->setTaskQueue(&queue);
        manager->setListener(&listener);
        manager->setPacketAllocator(&allocator);
        manager->setClock(&clock);
    }
    ~ManagerHarness() {
        queue.submitAndWait("stop", [this] { manager->stop(); });
        queue.stop();
        manager->release();
    }
    // Runs `fn` as a task of the queue and waits for it.
    template <class F> void onQueue(F fn) { queue.submitAndWait("test", fn); }

    TaskExecutor queue;
    ManualClock clock;
    RecordingDiscoveryListener listener;
    BlobAllocator allocator;
    DiscoveryManager *manager = nullptr;
};

// The sender address bytes a UDP socket stores for a datagram from `ip`
// (IPv4, or IPv6 when it holds a colon).
inline std::vector<uint8_t> senderAddressOf(const char *ip, uint16_t port = 5353) {
    sockaddr_storage storage{};
    if (strchr(ip, ':') != nullptr) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        inet_pton(AF_INET6, ip, &in6.sin6_addr);
    } else {
        auto &in = reinterpret_cast<sockaddr_in &>(storage);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        inet_pton(AF_INET, ip, &in.sin_addr);
    }
    std::vector<uint8_t> bytes(sizeof(storage));
    memcpy(bytes.data(), &storage, sizeof(storage));
    return bytes;
}

// A network namespace of the test's own whose "lo" also holds kAddress, an
// address that is neither loopback nor link-local: a device there may name
// itself in its notices, and the manager fetches from it.
class DeviceNamespace {
public:
    static constexpr const char *kAddress = "10.77.0.1";

    // False, with error() saying why, when the namespace or the address
    // cannot be made.
    bool enter() {
        if (!ns_.enter()) {
            error_ = ns_.error();
            return false;
        }
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        strncpy(request.ifr_name, "lo:device", IFNAMSIZ - 1);
        auto *address = reinterpret_cast<sockaddr_in *>(&request.ifr_addr);
        address->sin_family = AF_INET;
        inet_pton(AF_INET, kAddress, &address->sin_addr);
        const bool ok = s >= 0 && ioctl(s, SIOCSIFADDR, &request) == 0;
        if (!ok) error_ = std::string("SIOCSIFADDR(") + kAddress + ") failed: " + strerror(errno);
        if (s >= 0) close(s);
        return ok;
    }
    const std::string &error() const { return error_; }

    // Sends `bytes` from kAddress to a multicast group over "lo", as the
    // device would; false when it could not be sent.
    static bool sendFromDevice(const std::string &bytes, const char *group, uint16_t port) {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) return false;
        sockaddr_in device{};
        device.sin_family = AF_INET;
        inet_pton(AF_INET, kAddress, &device.sin_addr);
        const unsigned char loop = 1;
        sockaddr_in destination{};
        destination.sin_family = AF_INET;
        destination.sin_port = htons(port);
        inet_pton(AF_INET, group, &destination.sin_addr);
        const bool sent =
            bind(s, reinterpret_cast<const sockaddr *>(&device), sizeof(device)) == 0 &&
            setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &device.sin_addr, sizeof(device.sin_addr)) == 0 &&
            setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) == 0 &&
            sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&destination),
                   sizeof(destination)) == static_cast<ssize_t>(bytes.size());
        close(s);
        return sent;
    }

private:
    NetNamespace ns_;
    std::string error_;
};

// A Cistech announcement carrying `fields` ("CH1-239.5.5.5-5000\"").
inline std::vector<uint8_t> cistechDatagram(const std::string &fields) {
    static const uint8_t signature[] = {0x67, 0x76, 0x31, 0x05, 0x5F, 0x72, 0x6F, 0x69, 0x70, 0x04,
                                        0x5F, 0x74, 0x63, 0x70, 0x05, 0x6C, 0x6F, 0x63, 0x61, 0x6C};
    // Sized once and filled in place: growing the vector by an insert makes
    // the optimiser warn about a copy it cannot prove in bounds.
    std::vector<uint8_t> bytes(46 + fields.size(), 0);
    memcpy(bytes.data() + 13, signature, sizeof(signature));
    if (!fields.empty()) memcpy(bytes.data() + 46, fields.data(), fields.size());
    return bytes;
}

// A SAP advert of this system with the given SDP lines (line ends added).
inline std::vector<uint8_t> sapAdvert(const std::vector<std::string> &groupLines, const std::string &nodeId,
                                      const std::string &marker = ConfigurationObjects::DiscoverySap::kDefaultDigestMarker) {
    return DiscoveryManager::buildSapPacket(DiscoveryManager::buildSdpText(groupLines, nodeId, "Tavrix Engine 1", marker),
                                            "224.2.127.254");
}
