#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/engine_policy_networking.h"
#include "config/zuvanpoint_cluster.h"
#include "foundation/repeated_line_throttle.h"
#include "foundation/task_executor.h"
#include "foundation/tavrix_semaphore.h"
#include "media/buffer_pool.h"
#include "net/i_packet_receiver.h"
#include "relay/i_leaf_notifications.h"
#include "relay/i_leaf_streams.h"
#include "relay/tcp_ssl_socket_writer.h"
#include "relay/transaction_manager.h"
#include "shared/crypto_certificates.h"

namespace Crypto {
class HeldSigningIdentity;
}
class IMonotonicClock;
class QuicZpConnection;
class RelayFrameAssembler;
class WebSocketFrameDecoder;
class SharedKeyUdpStreamer;
class ReferencedBuffer;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace ProtocolUtils {
class InboundMessage;
}

// One relay link: a connection to one server of a relay cluster at a time,
// over TLS, with failover among the cluster's servers, on which every group
// using it registers its own stream. The Engine shares one link among all
// groups configured with an equal cluster and owns it in its shared link list.
//
// Threads: the link's work runs on its own queue "leafQ" (stream registry,
// transactions, dispatch of received frames); the reader thread
// "leafReader" owns the connection (connects, reads, pauses, rolls over);
// the writer thread "tcpSslWriter" sends; "leafRegMonitor" only posts. The
// public operations are called on "engineMainQ" and only post, except stop,
// which joins the threads and must never run on the link's own threads.
//
// The CA certificates an entry takes when it names none of its own (the
// engine policy's), made once for every link that takes them: a text that
// holds certificates is decoded once, here; a reference ("@file://…",
// "@certstore://…") or a text that held none is kept to be read where it is
// used, as an entry's own text is. Never changed once made; shared by the
// links (each takes its own references to the certificates).
struct InheritedAuthorities {
    // Every certificate of the decoded texts, in text order.
    Crypto::CertificateList decoded;
    std::vector<std::string> readAtUse;

    InheritedAuthorities() = default;
    // Decodes `texts` as the links would, each once.
    explicit InheritedAuthorities(const std::vector<std::string> &texts);
    ~InheritedAuthorities();
    InheritedAuthorities(const InheritedAuthorities &) = delete;
    InheritedAuthorities &operator=(const InheritedAuthorities &) = delete;
};

// The operations are virtual so that Engine tests can stand a double in.
class Leaf : public ILeafStreams, public IPacketReceiver {
public:
    // (target, context) receive the connection events; networkOnline is the
    // process's network flag (null: always online); clock paces the waits
    // between attempts and the rollover (null: the system clock).
    Leaf(ILeafNotifications *target, void *context, std::string deviceId, std::string nodeId,
         const std::atomic<bool> *networkOnline = nullptr, IMonotonicClock *clock = nullptr);
    Leaf(const Leaf &) = delete;
    Leaf &operator=(const Leaf &) = delete;
    virtual ~Leaf();

    // Set once on a new link, before setCluster.
    virtual void setAddressResolutionPolicy(int32_t policy);
    // Applied to the link's message pool and to its UDP receive pool (the
    // buffers of datagrams from the shared-key UDP streamer), each on its own.
    virtual void setBufferPoolLimits(uint64_t maxPooledObjects, uint64_t maxActiveObjects);
    virtual void setUdpStreaming(const ConfigurationObjects::EngineNetworkingZpUdpStreaming &settings);
    // What an entry without CA certificates of its own takes (null: nothing,
    // and verification then fails). Set once on a new link, before
    // setCluster.
    virtual void setInheritedAuthorities(std::shared_ptr<const InheritedAuthorities> authorities);
    const std::shared_ptr<const InheritedAuthorities> &inheritedAuthorities() const { return inheritedAuthorities_; }
    // CA text an entry names itself that the watchdog of the queue setting
    // the cluster allows a millisecond for: a certificate of about 1.7 KB
    // decodes in about 30 µs on an idle core, so this leaves room for a
    // core loaded many times over (a 64 MiB store: 32 s more).
    static constexpr uint64_t kCaTextBytesPerAllowedMs = 2048;
    // Builds the server trackers from the link's own copy; false (logged)
    // when an entry is refused; an entry's own CA texts are decoded here,
    // the queue's watchdog allowed time for them. Called once, before start.
    virtual bool setCluster(const ConfigurationObjects::ZuvanpointCluster &cluster);
    // Same connection strategy, same number of entries, and every entry of
    // the link equal (connection settings only) to some entry of the cluster.
    virtual bool hasSameCluster(const ConfigurationObjects::ZuvanpointCluster &cluster) const;

    // Runs the link's "start" task and waits for it. True when the link runs
    // (also when it already did); false (logged) when it cannot start: no
    // TLS client method, no usable server, or its queue refused the task. A
    // later call tries again.
    virtual bool start();
    // Returns once the link's threads are joined and its connection closed.
    virtual void stop();
    virtual void performHouseKeeping();
    virtual void sendRoundtripRequest();
    // The server the link uses now; any thread.
    virtual std::string currentZuvanpointHost() const;
    int32_t currentZuvanpointPort() const;
    std::string currentZuvanpointPath() const;
    virtual void onNetworkConnectivityChanged(bool connected);

    // ---- streams (ILeafStreams) ----
    uint16_t registerStream(IStreamNotifications *target, const std::string &missionId, const std::string &streamId,
                            const std::string &rxAddress, int32_t rxPort, const std::string &txAddress, int32_t txPort,
                            bool forwardToUnicastMesh, uint32_t securityLevel) override;
    bool unregisterStream(uint16_t clientToken) override;
    void sendStreamBlob(uint16_t clientToken, ReferencedBuffer *buffer, bool mayUseUdp) override;
    bool isOutboundQueueEmpty() override;
    std::string currentZuvanpointAddress() const override;

    // The dispatcher of one received frame (header in host order); releases
    // the buffer. Runs on "leafQ" (tests and fuzzing call it on an unstarted
    // link).
    void handleIncomingMessage(ReferencedBuffer *frame, bool viaUdp);
    // The same on "leafQ", waited for: fuzzing a link whose UDP streamer
    // posts its events there.
    void handleIncomingMessageOnQueue(ReferencedBuffer *frame, bool viaUdp);

    // ---- the shared-key UDP streamer's face (its threads; they only check and post) ----
    void onPacketReceiverConnected(uint64_t contextTag) override;
    void onPacketReceiverConnectFailed(uint64_t contextTag, const char *reason) override;
    void onPacketReceiverDisconnected(uint64_t contextTag) override;
    void onPacketReceived(uint64_t contextTag, ReferencedBuffer *buffer) override;
    ReferencedBuffer *onPacketReceiverAllocateReferencedBuffer(uint64_t contextTag, const unsigned char *bytes,
                                                             size_t length) override;
    // True while media leave over the shared-key UDP path (any thread).
    bool isUploadingOverUdp() const { return uploadOverUdp_.load(); }

    // The link id ("leafId", "internalId").
    const std::string &linkId() const { return linkId_; }
    bool isConnected() const { return connected_.load() && transportReady_.load(); }
    // The 32 bytes exported from the current session (tests compare them
    // with the server's).
    std::vector<uint8_t> keyingMaterial() const;
    BufferPool &messagePool() { return messagePool_; }

    // Read and written only by the Engine on "engineMainQ".
    // Created groups configured on the link.
    int32_t useCount = 0;
    // Joined groups currently using it.
    int32_t joinCount = 0;
    // Monotonic ms after which an unused link may be stopped; 0: none.
    uint64_t idleDeadlineMs = 0;

    // One endpoint of a server.
    struct ZpEndpoint {
        std::string host;
        int32_t port = 0;
        std::string path;
        std::string additionalProtocols;
        int32_t protocol = 0;
        bool inUse = false;
        void clear();
    };

    // One server of the cluster with its completed settings.
    class ZpTracker {
    public:
        virtual ~ZpTracker() = default;
        const ZpEndpoint &selected() const { return redirect.inUse ? redirect : configured; }
        const std::string &host() const { return selected().host; }
        int32_t port() const { return selected().port; }
        const std::string &path() const { return selected().path; }
        const std::string &additionalProtocols() const { return selected().additionalProtocols; }
        const char *protocolName() const;
        // The host as a line shows it: it comes from outside (a discovered
        // gateway document, a server's redirect), so it is escaped.
        std::string logHost() const;
        bool isWebSocket() const { return selected().protocol == 1; }
        bool isQuic() const { return selected().protocol == 2; }
        void clearRedirect() { redirect.clear(); }

        ConfigurationObjects::Zuvanpoint entry;
        Crypto::CertificateListPtr caCertificates;
        // The entry's CA texts whose read failed when the cluster was set
        // (no descriptor free, ...): a failed read judges nothing, so each
        // TLS context made for the entry reads them again. Not changed after
        // setCluster, so contexts made on any thread read it alike.
        std::vector<std::string> unreadCaCertificates;
        // The entry's identity as its identity proofs sign with it: made at
        // the first proof (under currentMutex_), read and decoded once.
        std::shared_ptr<Crypto::HeldSigningIdentity> proofIdentity;
        int64_t rolloverDeadlineMs = 0;
        ZpEndpoint configured;
        ZpEndpoint redirect;
    };

    // "tcp", "wss", "quic", else "(unknown)".
    static const char *protocolName(int32_t protocol);
    // Adds 0..1499 ms and clamps to 400..30000.
    static void addPauseJitter(int32_t &pauseMs);
    static void addPauseJitterIf(bool a, bool b, int32_t &pauseMs);
    // 15000..44999 ms.
    static int32_t securityPauseMs();
    static uint64_t failbackIntervalMs(uint64_t rolloverMs);
    static uint64_t failbackIntervalCapMs(uint64_t rolloverMs);
    // The calling thread's pending TLS errors, oldest first, joined by " | ";
    // with a session whose peer certificate was refused, followed by why
    // ("certificate refused: certificate has expired"), which the queued
    // errors only call "certificate verify failed".
    static std::string sslErrorText(const SSL *session = nullptr);
    // The link's round-trip rating of a round trip in ms.
    static uint32_t roundtripRating(uint32_t ms);

    // Tests: while on, every entry of a thread into a link's TLS session is
    // checked, and a second thread inside the same session aborts.
    static void setSslEntryGuard(bool on);

    // Fuzzing: the reader's handling of the WebSocket frames waiting in
    // `decoder` while connected to `tracker`'s server (pings answered,
    // binary frames checked and posted to "leafQ"), called on an unstarted
    // link. False when the connection would end.
    bool handleWebSocketFramesForFuzzing(const ZpTracker &tracker, WebSocketFrameDecoder &decoder);

protected:
    // A hollow link for test doubles: no queue thread, never started.
    Leaf();

private:
    struct StreamRegistration {
        IStreamNotifications *target = nullptr;
        uint16_t clientToken = 0;
        std::string missionId;
        std::string streamId;
        uint16_t serverToken = 0;
        bool registrationPending = false;
        bool forwardToUnicastMesh = false;
        std::string rxAddress;
        uint16_t rxPort = 0;
        std::string txAddress;
        uint16_t txPort = 0;
        uint32_t securityLevel = 0;
    };
    // What one connection attempt to one address came to.
    enum class ConnectOutcome { connected, networkLost, stopping, timedOut, failed, tlsFailed };
    enum class ReadEnd { flags, error, protocolPause };
    enum class UpgradeOutcome { upgraded, redirected, failed };

    // ---- "leafQ" tasks ----
    bool runStart();
    uint16_t addStreamRegistration(std::unique_ptr<StreamRegistration> record);
    void removeStreamRegistration(uint16_t clientToken);
    void forwardStreamBlob(uint16_t clientToken, ReferencedBuffer *buffer, bool mayUseUdp);
    void sendStreamRegistration();
    void forgetServerTokens();
    void updateStreamUploadPath();
    void runHouseKeeping();
    void sendHello();
    void sendRoundtripRequestMessage();
    void onConnected();
    void onDisconnected();
    void dropConnection();
    static void onTransactionTimeout(uint32_t id, Leaf *link);
    void handleRegisterStreamResponse(ProtocolUtils::InboundMessage &message);
    void handleUnregisterStreamResponse(ProtocolUtils::InboundMessage &message);
    void handleRoundtripResponse(ProtocolUtils::InboundMessage &message);
    void handleStreamMedia(ReferencedBuffer *frame, bool viaUdp);
    void handleServerMediaStreamingInfo(ProtocolUtils::InboundMessage &message);
    void handlePeerAuthRequest(ProtocolUtils::InboundMessage &message);
    // Stops and deletes the streamer, clears "UDP allowed" ("leafQ").
    void removeStreamer();
    // Op 17 or 18 with id 0 and no payload over the connection.
    void sendUdpStreamingSwitch(uint16_t op);
    // The first address of `host` in `family` as numeric text, within limitMs.
    bool resolveForFamily(const std::string &host, int32_t family, int32_t limitMs, std::string &numeric);
    int32_t currentTransactionTimeoutMs() const;

    // ---- reader thread ----
    void readerThread();
    void registrationMonitorThread();
    bool networkAvailable() const;
    int64_t clockMs() const;
    void makeTrackerCurrent(size_t index);
    bool prepareContexts(const ZpTracker &tracker);
    bool resolve(const ZpTracker &tracker, std::vector<sockaddr_storage> &addresses, std::string *why = nullptr);
    ConnectOutcome connectTcp(const ZpTracker &tracker, const sockaddr_storage &address, const char *addressText,
                              uint64_t &connectMs);
    bool handshake(const ZpTracker &tracker);
    // ---- QUIC connections (reader thread) ----
    // The name the server's certificate must carry.
    static std::string expectedServerName(const ZpTracker &tracker);
    // Certificate, key and trust of the tracker on a client context; false
    // with `errorText` set, or empty when the context has no store.
    static bool configureClientContext(SSL_CTX *context, const ZpTracker &tracker, std::string &errorText);
    bool prepareQuicContext(const ZpTracker &tracker);
    // True when the link holds a QUIC connection with a finished handshake.
    bool connectQuic(const ZpTracker &tracker, const sockaddr_storage &address, const char *addressText,
                     uint64_t &connectMs);
    // Sends CONNECTION_CLOSE and frees the connection.
    void releaseQuicConnection();
    int readQuic(uint8_t *into, size_t wanted, int64_t limitMs, int &err, bool &stopped);
    ReadEnd readQuicFrames(const ZpTracker &tracker, RelayFrameAssembler &assembler);
    ReadEnd readFrames(const ZpTracker &tracker, RelayFrameAssembler &assembler);
    void postFrame(const uint8_t *bytes, size_t length);
    // Takes `n` bytes read into the assembler and posts a completed frame;
    // false (logged, protocol pause set) for a bad frame header.
    bool takeReadBytes(const ZpTracker &tracker, RelayFrameAssembler &assembler, size_t n);
    // A protocol error before the first frame header: logs `errors` and
    // sets a protocol pause.
    ReadEnd pauseForSslError(const ZpTracker &tracker, const std::vector<std::string> &errors);
    // ---- WebSocket connections (reader thread) ----
    // Sends the upgrade request and reads the answer; bytes after the answer
    // go to the decoder. A 3xx answer changes the tracker's redirect.
    UpgradeOutcome upgradeWebSocket(ZpTracker &tracker, WebSocketFrameDecoder &decoder);
    void followRedirect(ZpTracker &tracker, const std::string &location);
    ReadEnd readWebSocketFrames(const ZpTracker &tracker, WebSocketFrameDecoder &decoder);
    // Acts on the decoded frames; false when the connection must end.
    bool handleWebSocketFrames(const ZpTracker &tracker, WebSocketFrameDecoder &decoder, ReadEnd &end);
    int socketFd();
    // The upgrade request of a WebSocket endpoint with the given key.
    static std::string webSocketUpgradeRequest(const ZpTracker &tracker, const std::string &key);
    // Asks the session to check that the server is the one the tracker names
    // (expectedServerName).
    bool expectServerName(SSL *session, const ZpTracker &tracker);
    // ---- failback (strategy 1; probes on "leafFailback") ----
    // Called by the reader between reads: starts a due probe cycle, takes
    // the result of a finished one. True when a probe passed and the
    // connection must end for the switch.
    bool checkFailback(bool webSocketPath, bool headerSeen);
    // Ends a running cycle early and joins it; forgets its result.
    void joinFailback();
    int64_t failbackProbe(size_t currentIndex, SSL_CTX *context);
    bool probeTlsEntry(const ZpTracker &tracker, SSL_CTX *context);
    // After a probe's handshake on `session` (over the non-blocking `fd`):
    // true once the server has shown that it accepts this node. Under TLS
    // 1.3 the client's handshake ends before the server has judged the
    // client certificate, so the probe sends the link's hello and waits, at
    // most until deadlineMs, for the server's first record: a session
    // ticket or any answer passes, an alert or the end of the connection
    // fails. `records` is what the session's message callback noted.
    struct ProbeRecords;
    bool serverAcceptsProbe(SSL *session, int fd, const ZpTracker &tracker, const ProbeRecords &records,
                            int64_t deadlineMs);
    static void noteProbeRecord(int writing, int version, int contentType, const void *bytes, size_t length,
                                SSL *session, void *records);
    // The link's hello as it goes on the wire (header in network order).
    static std::vector<uint8_t> helloFrame();
    bool probeQuicEntry(const ZpTracker &tracker);
    bool keepProbing() const;
    void releaseTlsObjects();
    void closeSocket();
    // Wakes whoever waits on the socket (shutdown(2)); never closes it.
    void shutdownSocket();
    std::string connectionDetail(const char *extraKey = nullptr, int64_t extraValue = 0, const char *extraKey2 = nullptr,
                                 int64_t extraValue2 = 0) const;
    void notifyConnecting();
    void notifyPausing(int32_t msToNext, int32_t reason);
    void notifyConnected(uint64_t connectMs);
    void notifyDisconnected(int32_t reason);
    // A line that input from outside could write once per frame or
    // datagram, through the link's own throttle on its clock (leaf_log.h).
    template <class... Args> void logRepeated(int32_t level, const char *format, Args... args);

    ILeafNotifications *target_ = nullptr;
    void *context_ = nullptr;
    std::string linkId_;
    std::string deviceId_;
    std::string nodeId_;
    const std::atomic<bool> *networkOnline_ = nullptr;
    IMonotonicClock *clock_ = nullptr;
    bool hollow_ = false;

    TaskExecutor queue_;
    ConfigurationObjects::EngineNetworkingZpUdpStreaming udpStreaming_;
    std::atomic<int32_t> addressResolutionPolicy_{0};

    ConfigurationObjects::ZuvanpointCluster cluster_;
    std::shared_ptr<const InheritedAuthorities> inheritedAuthorities_;
    std::vector<std::unique_ptr<ZpTracker>> trackers_;
    mutable std::mutex currentMutex_;
    ZpTracker *current_ = nullptr;

    std::atomic<bool> started_{false};
    std::atomic<bool> readerRunning_{false};
    std::atomic<bool> monitorRunning_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> transportReady_{false};
    std::atomic<bool> securityError_{false};
    std::atomic<bool> pauseShortCut_{false};
    std::atomic<int32_t> currentPause_{0};
    std::atomic<bool> udpAllowed_{false};
    std::atomic<bool> uploadOverUdp_{false};
    // Address family of the current connection (AF_INET when none yet).
    std::atomic<int32_t> connectionFamily_{AF_INET};
    // "leafQ" only; the reader removes it through a task there.
    std::unique_ptr<SharedKeyUdpStreamer> streamer_;
    // Failback state (reader thread, except the cycle's own flags).
    size_t currentIndex_ = 0;
    int64_t rolloverMs_ = 10000;
    int64_t pendingFailback_ = -1;
    int64_t nextFailbackProbeMs_ = -1;
    uint64_t failbackProbeIntervalMs_ = 0;
    std::thread failbackThread_;
    std::atomic<bool> failbackRunning_{false};
    std::atomic<bool> failbackAbort_{false};
    std::atomic<int64_t> failbackResult_{-1};
    BufferPool udpPool_;
    RepeatedLineThrottle lineThrottle_;

    TransactionManager transactions_;
    // Guards the descriptor against a close while another thread shuts it down.
    std::mutex fdMutex_;
    int socket_ = -1;
    SSL *ssl_ = nullptr;
    SSL_CTX *tlsContext_ = nullptr;
    const SSL_METHOD *method_ = nullptr;
    // 0: the highest the library offers; TLS 1.2 when so asked at start.
    int tlsMaxVersion_ = 0;
    // Shared by reader and writer: no TLS session is entered by two threads.
    std::mutex socketMutex_;
    // The QUIC context of the attempt and the connection (under socketMutex_).
    SSL_CTX *quicContext_ = nullptr;
    std::unique_ptr<QuicZpConnection> quic_;
    // The socket is a QUIC one: waking the reader shuts down only its
    // receiving side, so that a CONNECTION_CLOSE can still leave.
    std::atomic<bool> quicSocket_{false};
    // Set with that wake-up: the reader ends the connection.
    std::atomic<bool> quicDrop_{false};
    mutable std::mutex keyingMutex_;
    uint8_t keyingMaterial_[32] = {};

    BufferPool messagePool_;
    TcpSslSocketWriter writer_;

    std::thread reader_;
    std::thread monitor_;
    TavrixSemaphore readerStarted_;
    TavrixSemaphore readerStopped_;
    TavrixSemaphore registrationWake_;
    TavrixSemaphore monitorStarted_;
    TavrixSemaphore monitorStopped_;

    // Stream registry ("leafQ" only).
    std::list<std::unique_ptr<StreamRegistration>> streams_;
    std::unordered_map<uint16_t, StreamRegistration *> byClientToken_;
    std::unordered_map<uint16_t, StreamRegistration *> byServerToken_;
    uint16_t clientTokenCounter_ = 0;
    // Media waiting for the "sendStreamBlob" task, which drains them all:
    // one task per burst, and no allocation per packet once warm.
    struct PendingBlob {
        uint16_t clientToken;
        bool mayUseUdp;
        ReferencedBuffer *buffer;
    };
    std::mutex pendingBlobsMutex_;
    std::vector<PendingBlob> pendingBlobs_;
    std::vector<PendingBlob> blobBatch_;
    void drainPendingBlobs();
    // -1 undecided, 0 TCP, 1 UDP.
    int32_t uploadPath_ = -1;
    bool downloadSeen_ = false;
    bool lastDownloadUdp_ = false;
};
