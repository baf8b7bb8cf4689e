#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/repeated_line_throttle.h"
#include "foundation/tavrix_semaphore.h"
#include "media/buffer_pool.h"
#include "net/i_packet_receiver.h"
#include "relay/i_referenced_buffer_queue.h"

class IMonotonicClock;
namespace Crypto {
class Transformer;
}

// Media of a relay link over UDP: a connected UDP socket to the relay's
// media port carrying the link's op-9 frames as datagrams, encrypted with a
// key both ends derive from a password the relay hands out. Its reader
// thread "skus" receives, decrypts and checks datagrams (replay, session)
// and hands media to its receiver; its sender thread "udpSocketSender"
// drains a bounded outbound queue. Keepalive probes (answered by the relay)
// keep the "live" flag, which decides whether the link sends media here.
//
// Datagram before encryption: version 1, reserved 0, type (0 media,
// 1 keepalive probe, 2 keepalive answer), session id (8 bytes, big-endian),
// counter (4 bytes, big-endian; only with encryption), payload. The payload
// of a keepalive is the sender's clock in ms, host order, echoed unchanged.
// The encrypted datagram carries no integrity check of its own: a relay that
// speaks this format cannot be asked for one.
class SharedKeyUdpStreamer : public IReferencedBufferQueue {
public:
    static constexpr size_t kHeaderBytes = 15;
    static constexpr size_t kPlainHeaderBytes = 11;
    static constexpr size_t kMaxQueued = 1024;
    static constexpr size_t kReceiveBytes = 4096;
    static constexpr uint8_t kTypeMedia = 0;
    static constexpr uint8_t kTypeKeepaliveProbe = 1;
    static constexpr uint8_t kTypeKeepaliveAnswer = 2;

    struct Settings {
        uint64_t sessionId = 0;
        // The relay's "lastCtr": the first datagram sent carries the next one.
        uint32_t lastCounter = 0;
        // 1, 2 AES-256-CBC; 3, 4 ChaCha20.
        int32_t cryptoType = 0;
        // Hexadecimal; empty: plain datagrams.
        std::string password;
        // 0: a full IV per datagram; else an IV pool of this many bytes.
        uint16_t bytesInIvField = 0;
        uint16_t localPort = 0;
        int32_t family = AF_INET;
        // Numeric address.
        std::string relayAddress;
        uint16_t relayPort = 0;
        int32_t priority = 3;
        int32_t ttl = 0;
        int32_t keepaliveIntervalSecs = 0;
        // Marks the media socket with `priority` for the network; the errno
        // of a failure, else 0. Empty: the traffic-class marking of the
        // platform (tests put a failing one in).
        std::function<int(int socket, int32_t priority)> markTransmitPriority;
    };

    // clock paces liveness and keepalives (null: the system clock).
    SharedKeyUdpStreamer(const std::string &name, IPacketReceiver *receiver, uint64_t context,
                         IMonotonicClock *clock = nullptr);
    SharedKeyUdpStreamer(const SharedKeyUdpStreamer &) = delete;
    SharedKeyUdpStreamer &operator=(const SharedKeyUdpStreamer &) = delete;
    ~SharedKeyUdpStreamer() override;

    // Before start.
    void configure(const Settings &settings) { settings_ = settings; }
    // False (logged) when the settings cannot be used; nothing then runs.
    bool start();
    // Joins both threads and closes the sockets. Always true.
    bool stop();

    void enqueue(ReferencedBuffer *buffer) override { enqueue(buffer, nullptr); }
    bool isEmpty() override;
    // A datagram of `buffer`'s bytes (may be null) behind `header` (15 bytes
    // with encryption, 11 without), or behind a media header with the next
    // counter when `header` is null. The caller keeps its reference.
    void enqueue(ReferencedBuffer *buffer, const uint8_t *header);
    // Sets the ciphers up from the settings (start does it too); false
    // (logged) when they cannot be used.
    bool prepareCrypto();
    // One datagram as the reader takes it from the relay's address
    // (fuzzing drives the checks through it without sockets).
    void takeDatagram(const uint8_t *bytes, size_t length);
    // From the link's housekeeping: liveness and keepalive probes.
    void performHouseKeeping();

    bool isRunning() const { return running_.load(); }
    bool isLive() const { return live_.load(); }
    // Clock ms of the last accepted datagram; 0: none on this attempt.
    int64_t lastReceiveMs() const { return lastReceiveMs_.load(); }
    // The bound local port of the current attempt (tests).
    uint16_t boundPort() const { return boundPort_.load(); }

private:
    template <class... Args> void log(int level, const char *format, Args... args) const;
    // A line that datagrams from outside (or a flood of sends) could write
    // once each: through the streamer's own throttle, on its clock.
    template <class... Args> void logRepeated(int level, const char *format, Args... args);
    bool setUpCrypto(std::string &failure);
    void readerThread();
    bool openSocket();
    void readLoop(int fd, int32_t &pauseMs);
    void handleDatagram(const uint8_t *bytes, size_t length, const sockaddr_storage &source);
    bool startSender();
    void stopSender();
    void senderThread();
    void sendKeepaliveProbe();
    uint32_t nextCounter();
    void closeSocket();
    int64_t nowMs() const;

    std::string name_;
    std::string tag_;
    bool tracing_ = false;
    IPacketReceiver *receiver_;
    uint64_t context_;
    IMonotonicClock *clock_;
    Settings settings_;

    std::atomic<int64_t> lastReceiveMs_{0};
    std::atomic<int64_t> lastKeepaliveMs_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> live_{false};
    std::atomic<bool> senderRunning_{false};
    std::atomic<uint16_t> boundPort_{0};

    std::mutex socketMutex_;
    int socket_ = -1;
    int wakeSocket_ = -1;
    sockaddr_storage wakeAddress_{};
    sockaddr_storage relayAddress_{};
    socklen_t relayAddressLength_ = 0;

    TavrixSemaphore readerStarted_;
    TavrixSemaphore readerDone_;
    TavrixSemaphore sendWake_;
    TavrixSemaphore senderStarted_;
    TavrixSemaphore senderEnded_;
    std::thread reader_;
    std::thread sender_;

    // Waiting datagrams in a fixed ring (the queue is bounded), so that
    // steady streaming allocates nothing per datagram. Caller holds
    // queueMutex_. pushQueued returns the oldest one when it had to make
    // room (the caller releases it); popQueued returns null when empty.
    ReferencedBuffer *pushQueued(ReferencedBuffer *buffer);
    ReferencedBuffer *popQueued();
    std::mutex queueMutex_;
    std::array<ReferencedBuffer *, kMaxQueued> queue_{};
    size_t queueHead_ = 0;
    size_t queueCount_ = 0;
    BufferPool pool_;

    // Encryption and the counter, shared by the link's queue and the reader
    // (keepalives).
    std::mutex encryptMutex_;
    std::unique_ptr<Crypto::Transformer> encryptor_;
    std::unique_ptr<Crypto::Transformer> decryptor_;
    std::unique_ptr<unsigned char[]> ivPool_;
    std::vector<uint8_t> encrypted_;
    std::vector<uint8_t> decrypted_;
    uint32_t txCounter_ = 0;
    // Written by the reader only; housekeeping reads it for its trace line.
    std::atomic<uint32_t> rxCounter_{0};
    bool receivedThisAttempt_ = false;
    RepeatedLineThrottle lineThrottle_;
};
