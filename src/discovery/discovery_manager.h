#pragma once

// The engine's discovery manager: it hears other nodes' group adverts (SAP),
// announces the node's own groups, hears Vennoril devices (SSDP NOTIFY) and
// Cistech gateways (multicast DNS), interrogates devices over HTTP or HTTPS
// and turns their documents into talk-group assets. Everything it finds is
// reported to one IDiscoveryListener, the engine.
//
// Threads: the socket readers only post to the engine queue ("engineMainQ");
// the readers, notices, adverts, housekeeping and stop run there. The
// completions of interrogations run on the fetch threads ("urlRetriever").
// mutex_ (recursive) guards the tables, nodeId, toolName and the
// interrogation lists; listener calls are made with it held.
//
// Bounds: 1024 discovered groups, 256 assets, 256 services (a new entry
// beyond a cap is ignored with one warning per table per 30 s); 16 requests
// in flight; documents of at most 1 MiB; 256 receive buffers in use.
//
// Strangers: anyone on the segment may send a datagram. A device heard over
// SSDP is fetched only from its own address (device_location.h); every line
// a datagram can cause is held back when repeated (TaggedLog ...Repeated)
// and carries outside text only through Utils::logSafe.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/discovered_records.h"
#include "config/discovery_configuration.h"
#include "discovery/i_discovery_listener.h"
#include "discovery/i_discovery_manager.h"
#include "foundation/i_monotonic_clock.h"
#include "media/buffer_pool.h"
#include "net/i_packet_receiver.h"

class UdpSocketConnection;
class UrlRetriever;
class TaskExecutor;

class DiscoveryManager : public IDiscoveryManager, public IPacketReceiver {
public:
    // Context tags of the sockets.
    static constexpr uint64_t kSsdpContext = 1;
    static constexpr uint64_t kSapContext = 2;
    static constexpr uint64_t kCistechContext = 3;

    static constexpr size_t kMaxDiscoveredGroups = 1024;
    static constexpr size_t kMaxAssets = 256;
    static constexpr size_t kMaxServices = 256;
    static constexpr size_t kMaxRequestsInFlight = 16;
    static constexpr size_t kMaxDocumentBytes = 1048576;
    static constexpr uint64_t kMaxReceiveBuffersInUse = 256;
    static constexpr int64_t kTableFullWarningPauseMs = 30000;
    static constexpr int64_t kMaxAgeSecsLimit = 86400;
    static constexpr const char *kSapPayloadType = "application/vnd.zuvantek.eap";
    static constexpr size_t kSapHeaderBytes = 38;
    // Every receiver of adverts, this one included, drops a longer datagram.
    static constexpr size_t kMaxSapDatagramBytes = 4096;
    static constexpr size_t kMaxGroupLineChars = 127;
    static constexpr size_t kMaxCistechFieldChars = 63;

    DiscoveryManager();
    ~DiscoveryManager() override;

    // IDiscoveryManager
    void setTaskQueue(TaskExecutor *queue) override { engineQueue_ = queue; }
    void setPacketAllocator(IPooledPacket::IAllocator *allocator) override { packetAllocator_ = allocator; }
    void setListener(IDiscoveryListener *listener) override { listener_ = listener; }
    void setMulticastRejoinSecs(int32_t seconds) override { multicastRejoinSecs_ = seconds; }
    void setNodeId(const std::string &nodeId) override;
    void setToolName(const std::string &toolName) override;
    void setServiceBrowseHooks(ServiceBrowseHook begin, ServiceBrowseHook end) override;
    bool configure(const ConfigurationObjects::DiscoveryConfiguration &configuration) override;
    bool start() override;
    bool stop() override;
    void performHouseKeeping() override;
    void processVennorilQueryResult(const std::string &json) override;
    void processTrelliswareQueryResult(const std::string &json1, const std::string &json2) override;
    void advertiseGroup(const std::string &groupId, int32_t groupType, const std::string &rxAddress, int32_t rxPort,
                        const std::string &txAddress, int32_t txPort) override;
    void unadvertiseGroup(const std::string &groupId) override;
    void platformServiceDiscovered(const std::string &serviceId, const std::string &serviceJson) override;
    void platformServiceRediscovered(const std::string &serviceId, const std::string &serviceJson) override;
    void platformServiceUndiscovered(const std::string &serviceId) override;

    // IPacketReceiver
    void onPacketReceiverConnected(uint64_t contextTag) override;
    void onPacketReceiverConnectFailed(uint64_t contextTag, const char *reason) override;
    void onPacketReceiverDisconnected(uint64_t contextTag) override;
    void onPacketReceived(uint64_t contextTag, ReferencedBuffer *buffer) override;
    ReferencedBuffer *onPacketReceiverAllocateReferencedBuffer(uint64_t contextTag, const unsigned char *bytes,
                                                             size_t length) override;

    // The clock of every expiry and advert time (borrowed; null: the
    // system's steady clock). Set before use.
    void setClock(IMonotonicClock *clock) { clock_ = clock; }

    // The readers, as the engine-queue task runs them; public for tests,
    // fuzzing and measurement. `senderAddress` is the sockaddr_storage bytes
    // the socket stored (null or short: none). A notice without a sender
    // names no location that may be fetched, so it is ignored.
    void processSsdpDatagram(const uint8_t *bytes, size_t length, const uint8_t *senderAddress = nullptr,
                             size_t senderAddressLength = 0);
    void processSapDatagram(const uint8_t *bytes, size_t length);
    void processCistechDatagram(const uint8_t *bytes, size_t length, const uint8_t *senderAddress,
                                size_t senderAddressLength);
    void removeAssetsOfService(const std::string &serviceId);

    // half + random64 % half for half = interval / 2; intervals below 2 ms
    // count as 2 ms.
    static uint64_t randomizedAdvertisingInterval(uint64_t intervalMs);
    // The SDP text of an advert carrying `groupLines` (without line ends).
    static std::string buildSdpText(const std::vector<std::string> &groupLines, const std::string &nodeId,
                                    const std::string &toolName, const std::string &digestMarker);
    // The SDP texts of the adverts that carry `groupLines` in order, as many
    // as it takes for each whole packet to stay within kMaxSapDatagramBytes;
    // a line is never split, and every text carries at least one.
    static std::vector<std::string> buildSdpTexts(const std::vector<std::string> &groupLines, const std::string &nodeId,
                                                  const std::string &toolName, const std::string &digestMarker);
    // The whole SAP packet around `sdpText`; `originAddress` is the sap
    // address text.
    static std::vector<uint8_t> buildSapPacket(const std::string &sdpText, const std::string &originAddress);
    static std::string groupLine(const std::string &id, int32_t type, const std::string &rxAddress, int32_t rxPort,
                                 const std::string &txAddress, int32_t txPort);

    // Counts, for tests.
    size_t assetCount();
    size_t discoveredGroupCount();
    size_t serviceCount();
    size_t advertCount();
    size_t requestsInFlight();
    size_t peakRequestsInFlight();
    bool isStarted() const { return started_; }

private:
    struct AssetEntry {
        int64_t expiresAtMs = 0;
        ConfigurationObjects::TalkgroupAsset asset;
        std::string json;
        std::string hostingServiceId;
    };
    struct DiscoveredGroupEntry {
        int64_t expiresAtMs = 0;
        ConfigurationObjects::TavrixDiscoveredGroup group;
        std::string json;
    };
    struct ServiceEntry {
        int64_t expiresAtMs = 0;
        ConfigurationObjects::PlatformDiscoveredService service;
        uint32_t configurationVersion = 0;
    };
    struct AdvertRecord {
        int64_t sapIntervalMs = 0;
        int64_t nextSapAdvertMs = 0;
        int64_t ssdpIntervalMs = 0;
        int64_t nextSsdpAdvertMs = 0;
        int32_t type = 0;
        std::string rxAddress;
        int32_t rxPort = 0;
        std::string txAddress;
        int32_t txPort = 0;
    };
    enum class AssetSource { cistech, vennoril, trellisware };
    struct Interrogation;

    int64_t nowMs();
    // One reference on the manager for a posted task, given back when the
    // task is destroyed (run or not).
    std::shared_ptr<DiscoveryManager> holdReference();
    void postStateTask(const char *name, const char *line, int32_t level, bool connected);
    void dispatchPacket(uint64_t contextTag, ReferencedBuffer *buffer);
    bool startSocket(std::unique_ptr<UdpSocketConnection> &socket, const char *name, uint64_t tag,
                     bool withRejoin, const std::string &interfaceName, const std::string &rxAddress, int32_t rxPort,
                     const std::string *txAddress, int32_t txPort, const char *failure);
    // Under mutex_: true when `count` more entries fit in a table of `cap`;
    // otherwise warns (at most every 30 s for that table).
    bool roomFor(size_t size, size_t cap, const char *table, int64_t &lastWarningMs, int64_t now);
    // Under mutex_: puts one asset into the table by its source's rule.
    void putAsset(AssetSource source, const std::string &key, const ConfigurationObjects::TalkgroupAsset &asset,
                  int64_t expiresAtMs);
    // Under mutex_: reports (`report(key, entry)`), logs with `line` and
    // erases every entry whose time has come.
    template <class Entry, class Report>
    void expireEntries(std::map<std::string, Entry> &table, int64_t now, const char *line, Report report);
    void sendSapAdvert(const std::vector<std::string> &groupLines);
    // Starts the requests of one interrogation (engine queue).
    void interrogate(const ConfigurationObjects::PlatformDiscoveredService &service);
    void onInterrogationComplete(UrlRetriever *retriever, uint64_t bit, const std::shared_ptr<Interrogation> &context);
    // Under mutex_: the forwarding step once every request has finished.
    void finishInterrogation(const std::shared_ptr<Interrogation> &context);
    // Aborts and deletes every retriever; forwards nothing.
    void endInterrogations();
    void deleteFinishedRetrievers();

    TaskExecutor *engineQueue_ = nullptr;
    BufferPool rxBufferPool_;
    IPooledPacket::IAllocator *packetAllocator_ = nullptr;
    IDiscoveryListener *listener_ = nullptr;
    IMonotonicClock *clock_ = nullptr;
    ServiceBrowseHook browseBegin_;
    ServiceBrowseHook browseEnd_;
    ConfigurationObjects::DiscoveryConfiguration configuration_;
    bool started_ = false;
    bool receiverConnected_ = false;
    int32_t multicastRejoinSecs_ = 10;
    std::unique_ptr<UdpSocketConnection> vennorilMulticastSocket_;
    std::unique_ptr<UdpSocketConnection> vennorilBroadcastSocket_;
    std::unique_ptr<UdpSocketConnection> ssdpSocket_;
    std::unique_ptr<UdpSocketConnection> sapSocket_;
    std::unique_ptr<UdpSocketConnection> cistechSocket_;

    std::recursive_mutex mutex_;
    std::string nodeId_;
    std::string toolName_;
    std::map<std::string, AssetEntry> assets_;
    std::map<std::string, AdvertRecord> advertisedGroups_;
    std::map<std::string, DiscoveredGroupEntry> discoveredGroups_;
    std::map<std::string, ServiceEntry> services_;
    int64_t lastAssetsFullMs_ = -1;
    int64_t lastGroupsFullMs_ = -1;
    int64_t lastServicesFullMs_ = -1;
    // Interrogations: the retrievers fetching, the finished ones the next
    // housekeeping deletes, and the newest interrogation of each service.
    std::set<UrlRetriever *> inFlightRetrievers_;
    std::vector<UrlRetriever *> finishedRetrievers_;
    std::map<std::string, std::shared_ptr<Interrogation>> interrogations_;
    size_t peakInFlight_ = 0;
    bool endingInterrogations_ = false;
};
