#pragma once

// A relay server for relay-link tests, listening on a free port of
// 127.0.0.1: TLS with a client certificate requested (any is accepted and
// its subject kept), frames read and written with hand-packed big-endian
// headers (so that a byte-order fault shared with the link cannot hide).
//
// It answers stream registrations (op 1) as told, unregistrations (op 3)
// and round trips (op 10), forwards media (op 9) between the streams of one
// stream id or echoes it, produces faults on demand and records every frame
// it receives. Tests only.
//
// With a WebSocket answer set, each connection first reads the client's
// upgrade request and answers it as told; an upgraded connection carries
// every frame as one binary WebSocket frame of inverted bytes (decoded and
// encoded here by hand, independently of the link's own code).
//
// Constructed with QUIC options, it listens on UDP instead (see
// relay_stand_in_quic.h) and serves the same ops on each connection's stream.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

class TestCertificate;
class QuicRelayListener;
struct QuicListenerOptions;
typedef struct ssl_ctx_st SSL_CTX;

class RelayStandIn {
public:
    enum class RegisterAnswer { ok, notAllowed, otherText, never };
    // none: plain TLS. acceptSplit: the 101 answer in two TLS records.
    // redirect: 302 with the location given (none when it is empty).
    enum class WebSocketAnswer { none, accept, wrongAccept, acceptSplit, redirect };

    // One WebSocket frame received from the client.
    struct WebSocketFrame {
        std::vector<uint8_t> raw;      // header, key and masked payload as received
        std::vector<uint8_t> payload;  // unmasked (binary frames: not yet inverted back)
    };

    struct Frame {
        int connection = 0;
        uint8_t version = 0;
        uint16_t op = 0;
        uint32_t id = 0;
        std::vector<uint8_t> payload;
        // The payload as JSON (null when it is not).
        nlohmann::json json() const;
        std::vector<uint8_t> wire() const;
    };

    // plainTcp: accept connections and never answer (a server without TLS).
    explicit RelayStandIn(const TestCertificate &identity, bool plainTcp = false);
    // A QUIC relay; `identity` serves when the options name no chain.
    RelayStandIn(const TestCertificate &identity, const QuicListenerOptions &quic);
    ~RelayStandIn();
    RelayStandIn(const RelayStandIn &) = delete;
    RelayStandIn &operator=(const RelayStandIn &) = delete;

    uint16_t port() const { return port_; }
    // The QUIC listener (QUIC relays only).
    QuicRelayListener &quic() { return *quic_; }

    void setRegisterAnswer(RegisterAnswer answer, const std::string &otherText = "Busy");
    // Server tokens are given out from this value on (default 7).
    void setFirstServerToken(uint16_t token);
    void setRoundtripDelayMs(int ms) { roundtripDelayMs_.store(ms); }
    // Whether round-trip answers carry the server's receive and send times.
    void setRoundtripServerTimes(bool on) { roundtripServerTimes_.store(on); }
    // Media go back to their sender instead of to the stream's other members.
    void setEcho(bool on) { echo_.store(on); }
    void setWebSocket(WebSocketAnswer answer, const std::string &location = std::string());
    // While on, every TCP connection is closed as soon as it is accepted
    // (a server that is down, seen from TLS); not counted as accepted.
    void setRefusing(bool on) { refusing_.store(on); }
    // The last upgrade request text, blank line included.
    std::string lastUpgradeRequest();
    std::vector<WebSocketFrame> webSocketFrames();
    // An unmasked server frame; a binary payload is inverted.
    static std::vector<uint8_t> webSocketFrame(uint8_t firstByte, const std::vector<uint8_t> &payload);
    // WebSocket bytes as they are, to every live upgraded connection.
    void sendWebSocketRaw(const std::vector<uint8_t> &bytes);

    // Frames packed by hand; to every live connection.
    static std::vector<uint8_t> pack(uint8_t version, uint16_t op, uint32_t id, const std::vector<uint8_t> &payload);
    static std::vector<uint8_t> pack(uint16_t op, uint32_t id, const std::string &text);
    void sendRaw(const std::vector<uint8_t> &bytes);
    // To the connection with this index (Frame::connection) only.
    void sendRawTo(int connection, const std::vector<uint8_t> &bytes);
    // Shared-key UDP paths kept by the test: media for this connection's
    // streams go to `send` (a whole frame) instead of its TLS link, and media
    // the test received from it as datagrams (token and data) are forwarded
    // like media frames, without being recorded as frames.
    void setUdpMediaSender(int connection, std::function<void(const std::vector<uint8_t> &)> send);
    void takeUdpMedia(int connection, const std::vector<uint8_t> &payload);
    // Closes every connection with a TLS close, or with a TCP reset.
    void closeAll(bool reset = false);

    std::vector<Frame> frames();
    std::vector<Frame> framesWithOp(uint16_t op);
    void clearFrames();
    int acceptedCount() const { return accepted_.load(); }
    int liveConnections();
    // Subject line of the last client certificate seen.
    std::string lastClientSubject();
    // Media frames handled (forwarded or echoed).
    uint64_t mediaCount() const { return mediaCount_.load(); }

private:
    struct Connection;

    void acceptLoop();
    void serve(const std::shared_ptr<Connection> &connection);
    void handle(const std::shared_ptr<Connection> &connection, const Frame &frame);
    // Handles the complete frames at the front of `pending` and removes them.
    void consumeFrames(const std::shared_ptr<Connection> &connection, std::vector<uint8_t> &pending);
    std::shared_ptr<Connection> connectionWithIndex(int index);
    void write(Connection &connection, const std::vector<uint8_t> &bytes);
    void writeTls(Connection &connection, const std::vector<uint8_t> &bytes);
    // Media (token and data) to the other streams of the stream id.
    void forwardMedia(const std::shared_ptr<Connection> &connection, const std::vector<uint8_t> &payload);
    // Reads and answers the upgrade request; false when the connection ends.
    bool upgrade(const std::shared_ptr<Connection> &connection);
    // Moves the complete client frames out of `pending`; binary payloads,
    // inverted back, go to `relayBytes`. False on a close frame.
    bool decodeClientFrames(std::vector<uint8_t> &pending, std::vector<uint8_t> &relayBytes);
    std::vector<std::shared_ptr<Connection>> connections();

    bool plainTcp_;
    SSL_CTX *context_ = nullptr;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{true};
    std::atomic<int> accepted_{0};
    std::atomic<int> roundtripDelayMs_{0};
    std::atomic<bool> roundtripServerTimes_{true};
    std::atomic<bool> echo_{false};
    std::atomic<bool> refusing_{false};
    std::atomic<uint64_t> mediaCount_{0};
    std::thread acceptThread_;
    std::unique_ptr<QuicRelayListener> quic_;

    std::mutex mutex_;
    RegisterAnswer answer_ = RegisterAnswer::ok;
    std::string otherText_ = "Busy";
    uint16_t nextServerToken_ = 7;
    std::vector<Frame> frames_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> threads_;
    std::string lastSubject_;
    WebSocketAnswer webSocketAnswer_ = WebSocketAnswer::none;
    std::string redirectLocation_;
    std::string lastUpgradeRequest_;
    std::vector<WebSocketFrame> webSocketFrames_;
    std::map<int, std::function<void(const std::vector<uint8_t> &)>> udpMediaSenders_;
};
