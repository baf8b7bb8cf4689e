#pragma once

// QUIC for the relay stand-in: a listener on ngtcp2's server API with GnuTLS
// (one UDP socket on a free port of 127.0.0.1 or ::1, one event thread), and
// a small client of the same make that tests use to check the listener
// itself. Each connection carries a byte stream on one bidirectional stream:
// the client's first one, or one the listener opens before it. Tests only.
//
// The listener requests a client certificate (any is accepted) and records,
// per connection, the negotiated ALPN, the server name, the client
// certificate and its own keying export (the relay link's label, 32 bytes).
// Faults on demand: silence from the start, silence of the connections that
// are up, random datagrams to every peer, a close with an error code. It
// counts the CONNECTION_CLOSE frames it receives.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

class TestCertificate;

// The exporter label and length the relay link uses for its keying material.
extern const char kRelayKeyingLabel[];
constexpr size_t kRelayKeyingBytes = 32;
// The relay link's application protocol.
extern const char kRelayAlpn[];

struct QuicListenerOptions {
    // relay: offers the link's protocol; h3: offers only "h3" and refuses a
    // client without it; none: no ALPN at all.
    enum class Alpn { relay, h3, none };
    Alpn alpn = Alpn::relay;
    bool ipv6 = false;
    // Leaf first, then its issuers; the key is the leaf's.
    std::vector<const TestCertificate *> chain;
    // The listener opens a bidirectional stream when the handshake is done and
    // sends `relayHello` on it, before the client sends anything.
    bool relayOpensStream = false;
    std::vector<uint8_t> relayHello;
    // Idle time-out offered to the client.
    uint64_t idleTimeoutMs = 30000;
};

// What the listener saw of one connection, once its handshake was done.
struct QuicPeerRecord {
    int connection = -1;
    std::string alpn;
    std::string serverName;
    std::vector<uint8_t> clientCertificateDer;  // empty when none was sent
    std::string clientSubject;                  // one-line subject, empty when none
    std::vector<uint8_t> keying;                // kRelayKeyingBytes
};

class QuicRelayListener {
public:
    struct Handlers {
        // A handshake finished; returns the connection's number.
        std::function<int(const QuicPeerRecord &)> opened;
        // Bytes arrived on the connection's stream (on the listener's thread).
        std::function<void(int connection, const uint8_t *data, size_t length)> received;
        // The connection ended (closed by either side, idle, or broken).
        std::function<void(int connection)> closed;
    };

    QuicRelayListener(const QuicListenerOptions &options, Handlers handlers);
    ~QuicRelayListener();
    QuicRelayListener(const QuicRelayListener &) = delete;
    QuicRelayListener &operator=(const QuicRelayListener &) = delete;

    // Ends the listener's thread: no handler runs once this returns. The
    // owner calls it before dropping what the handlers reach.
    void stop();

    uint16_t port() const { return port_; }

    // Queues bytes on the connection's stream; nothing when it is gone.
    void send(int connection, const std::vector<uint8_t> &bytes);
    // Closes one connection (-1: all) with CONNECTION_CLOSE carrying this
    // application error code and reason.
    void close(int connection, uint64_t applicationError = 0, const std::string &reason = std::string());

    // While set, every arriving datagram is dropped unanswered.
    void setSilent(bool on) { silent_.store(on); }
    // The connections that are up now stop answering and sending for good;
    // later connections are served.
    void silenceConnected();
    // Datagrams of random bytes (random sizes up to 1200) to every live peer.
    void sendRandomDatagrams(int count);

    std::vector<QuicPeerRecord> peers();
    // Datagrams that reached the socket, dropped ones included.
    int datagramsReceived() const { return datagrams_.load(); }
    // CONNECTION_CLOSE frames received from clients, and the last one's code.
    int closesReceived() const { return closesReceived_.load(); }
    uint64_t lastCloseCode() const { return lastCloseCode_.load(); }
    int liveConnections();

    struct Peer;

private:
    void loop();
    void onDatagram(const uint8_t *data, size_t length, const sockaddr_storage &from);
    void accept(const uint8_t *data, size_t length, const sockaddr_storage &from);
    void opened(Peer &peer);
    void flushCommands();
    void finish(const std::shared_ptr<Peer> &peer);
    void wake();

    QuicListenerOptions options_;
    Handlers handlers_;
    void *credentials_ = nullptr;
    int socket_ = -1;
    sockaddr_storage local_{};
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{true};
    std::atomic<bool> silent_{false};
    std::atomic<int> datagrams_{0};
    std::atomic<int> closesReceived_{0};
    std::atomic<uint64_t> lastCloseCode_{0};
    // Listener thread only.
    std::map<std::string, std::shared_ptr<Peer>> byCid_;
    std::vector<std::shared_ptr<Peer>> peers_;

    std::mutex mutex_;  // guards what follows
    struct Command {
        int connection;
        enum { send, close, silence, random } kind;
        std::vector<uint8_t> bytes;
        uint64_t code = 0;
    };
    std::vector<Command> commands_;
    uint64_t queued_ = 0;
    std::atomic<uint64_t> processed_{0};
    std::vector<QuicPeerRecord> records_;
    std::atomic<int> live_{0};
    std::thread thread_;
};

// A client for checking the listener: connects, sends on its first
// bidirectional stream, collects what arrives; its own thread runs the
// connection. Blocking calls with limits.
class QuicTestClient {
public:
    struct Options {
        std::string alpn = kRelayAlpn;  // empty: no ALPN offered
        std::string serverName;         // empty: no server name
        const TestCertificate *identity = nullptr;
        bool ipv6 = false;
    };
    QuicTestClient(uint16_t port, const Options &options);
    ~QuicTestClient();
    QuicTestClient(const QuicTestClient &) = delete;
    QuicTestClient &operator=(const QuicTestClient &) = delete;

    // True once the handshake finished; false when it failed or timed out.
    bool handshake(int limitMs = 5000);
    bool isOpen();
    std::string alpn();
    std::vector<uint8_t> keying();
    void send(const std::vector<uint8_t> &bytes);
    // Waits until `count` bytes arrived or the limit passed; what arrived.
    std::vector<uint8_t> receive(size_t count, int limitMs = 5000);
    // Closes with CONNECTION_CLOSE (application error code).
    void close(uint64_t applicationError = 0);
    // The close code the listener sent, once it closed.
    bool closedByPeer(uint64_t &code);

private:
    void run();
    bool waitFor(const std::function<bool()> &condition, int limitMs);

    std::unique_ptr<QuicRelayListener::Peer> peer_;
    int socket_ = -1;
    void *credentials_ = nullptr;
    std::mutex mutex_;  // one thread inside the connection at a time
    std::atomic<bool> running_{true};
    std::thread thread_;
};
