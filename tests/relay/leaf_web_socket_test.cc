// The relay link over WebSocket against the relay stand-in: the upgrade
// request and its answers (valid, invalid, split, redirects), the framing of
// the link's frames, pings, unknown and faulty frames.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "relay/leaf.h"
#include "support/leaf_recorders.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/relay_stand_in.h"

namespace {

// The port goes into the entry and into the URL, so both name the same listener. Tests choose
// another path only through the second argument.
ConfigurationObjects::Zuvanpoint webSocketEntry(uint16_t port, const std::string &path = "/ws") {
    ConfigurationObjects::Zuvanpoint entry = relayEntry(port);
    entry.host.address = "wss://127.0.0.1:" + std::to_string(port) + path;
    return entry;
}

// Pairs a link with the recorder of its events. The recorder is declared first, so it exists
// before the link receives its address and is destroyed after the link. The constructor only
// configures the cluster; each test calls start() itself.
struct WebSocketLink {
    explicit WebSocketLink(std::vector<ConfigurationObjects::Zuvanpoint> entries)
        : link(&events, nullptr, "{device}", "node-1") {
        link.setCluster(relayCluster(std::move(entries)));
    }
    // Stops the link while the recorder is still alive. A test may have stopped it already, so
    // stop() has to bear a second call.
    ~WebSocketLink() { link.stop(); }
    LeafEventRecorder events;
    Leaf link;
};

// The mask is already off the payload here, but the link's own bit inversion is still on it.
std::vector<uint8_t> unmasked(const RelayStandIn::WebSocketFrame &frame) { return frame.payload; }

class LeafWebSocketTest : public ::testing::Test {
protected:
    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    LogCapture capture;
};

TEST_F(LeafWebSocketTest, ReadingEndedByALostNetworkRenewsTheRolloverDeadline) {
    RelayStandIn preferred(certificates.server);
    preferred.setWebSocket(RelayStandIn::WebSocketAnswer::accept);
    RelayStandIn next(certificates.server);
    ManualClock clock;
    // Shared with the link through a pointer and flipped by the test while the link runs, hence
    // atomic. Like the clock and the recorder, it is declared before the link and so outlives it.
    std::atomic<bool> online{true};
    LeafEventRecorder events;
    Leaf link(&events, nullptr, "{device}", "node-1", &online, &clock);
    link.setCluster(relayCluster({webSocketEntry(preferred.port()), relayEntry(next.port())}, 10));
    link.start();
    ASSERT_TRUE(events.waitFor("connected"));
    // Connected far longer than the rollover period, then the network goes.
    clock.advanceMs(60000);
    online.store(false);
    // The loss must be seen before the network returns. Setting the flag back at once could let
    // the link miss the gap, and no second connection would follow.
    ASSERT_TRUE(events.waitForReason("disconnected", 1));
    online.store(true);
    ASSERT_TRUE(waitUntil([&] { return events.count("connected") == 2; }));
    // The connection ended just now, not a rollover period ago: the link
    // comes back to the server it had.
    EXPECT_EQ(events.named("connected")[1].detail["port"], preferred.port());
    // Had the deadline still counted from the first connection, the 60000 ms would have used it up
    // and the link would have gone to this second server.
    EXPECT_EQ(next.acceptedCount(), 0);
    link.stop();
}

TEST_F(LeafWebSocketTest, UpgradeRequestIsExactAndFramesAreMaskedInvertedBinaryFrames) {
    // Runs once without and once with an additional protocol. The second run must send
    // "zvt-zuvanpoint-v1,x-a", joined by a comma without a space.
    for (const std::string &extra : {std::string(), std::string("x-a")}) {
        RelayStandIn relay(certificates.server);
        relay.setWebSocket(RelayStandIn::WebSocketAnswer::accept);
        ConfigurationObjects::Zuvanpoint entry = webSocketEntry(relay.port());
        entry.additionalProtocols = extra;
        WebSocketLink a({entry});
        a.link.start();
        ASSERT_TRUE(a.events.waitFor("connected"));
        ASSERT_TRUE(waitUntil([&] { return !relay.framesWithOp(19).empty(); }));
        EXPECT_EQ(a.events.named("connected")[0].detail["protocol"], "wss");

        const std::string request = relay.lastUpgradeRequest();
        const std::string keyField = "Sec-WebSocket-Key: ";
        const size_t keyAt = request.find(keyField) + keyField.size();
        const std::string key = request.substr(keyAt, request.find("\r\n", keyAt) - keyAt);
        // The key is 16 bytes in base64: five groups of three and one padded group make 6 * 4 = 24
        // characters.
        EXPECT_EQ(key.size(), 24u);
        // Compares the whole request, so an added, missing or reordered header fails too. The key
        // differs between connections and is therefore taken from the request itself.
        EXPECT_EQ(request, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(relay.port()) +
                               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                               "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: zvt-zuvanpoint-v1" +
                               (extra.empty() ? "" : "," + extra) + "\r\n\r\n");

        const std::vector<RelayStandIn::WebSocketFrame> frames = relay.webSocketFrames();
        ASSERT_FALSE(frames.empty());
        const std::vector<uint8_t> &hello = frames[0].raw;
        // A masked client frame of this size has 2 fixed bytes, 2 bytes of extended length and 4
        // bytes of mask before the 160 byte payload.
        ASSERT_EQ(hello.size(), 8u + 160u);
        // 0x82 is the final-fragment bit with opcode 2 (binary). 0xFE is the mask bit 0x80 plus
        // 126, which announces a 16-bit length, and 0x00A0 is 160.
        EXPECT_EQ(std::vector<uint8_t>(hello.begin(), hello.begin() + 4),
                  (std::vector<uint8_t>{0x82, 0xFE, 0x00, 0xA0}));
        std::vector<uint8_t> plain = unmasked(frames[0]);
        // The link inverts every bit of a message before the WebSocket mask is applied, so taking
        // off the mask alone does not give the message back.
        for (uint8_t &byte : plain) byte = static_cast<uint8_t>(~byte);
        // Version 1, a zero byte, then the op in network order: 0x0013 is 19, the op waited for
        // above.
        EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + 4), (std::vector<uint8_t>{1, 0, 0, 0x13}));
    }
}

TEST_F(LeafWebSocketTest, InvalidAcceptNeverConnectsAndSplitAnswerConnects) {
    {
        RelayStandIn relay(certificates.server);
        relay.setWebSocket(RelayStandIn::WebSocketAnswer::wrongAccept);
        WebSocketLink a({webSocketEntry(relay.port())});
        a.link.start();
        ASSERT_TRUE(waitForLog(capture, "error during websocket handshake"));
        // The server's value is written escaped, on the one line.
        EXPECT_TRUE(logHas(capture, "not a valid WebSocket upgrade response: invalid WebSocket-Accept header\\x0aExpected: "));
        // Stopped before counting, so that a retry still under way cannot add an event after the
        // check.
        a.link.stop();
        EXPECT_EQ(a.events.count("connected"), 0u);
    }
    RelayStandIn relay(certificates.server);
    relay.setWebSocket(RelayStandIn::WebSocketAnswer::acceptSplit);
    WebSocketLink a({webSocketEntry(relay.port())});
    a.link.start();
    EXPECT_TRUE(a.events.waitFor("connected"));
    // A frame after the upgrade shows that the link went on to framed traffic once it had the
    // whole answer.
    EXPECT_TRUE(waitUntil([&] { return !relay.framesWithOp(19).empty(); }));
}

TEST_F(LeafWebSocketTest, PingIsAnsweredTextIsSkippedAndCloseReconnects) {
    RelayStandIn relay(certificates.server);
    relay.setWebSocket(RelayStandIn::WebSocketAnswer::accept);
    WebSocketLink a({webSocketEntry(relay.port())});
    a.link.start();
    ASSERT_TRUE(a.events.waitFor("connected"));
    ASSERT_TRUE(waitUntil([&] { return !relay.framesWithOp(19).empty(); }));

    // 0x89 is a final ping frame. The answer must be a final pong, 0x8A, with the same three
    // bytes.
    relay.sendWebSocketRaw(RelayStandIn::webSocketFrame(0x89, {'a', 'b', 'c'}));
    ASSERT_TRUE(waitUntil([&] {
        for (const auto &frame : relay.webSocketFrames()) {
            if (frame.raw[0] == 0x8A) return true;
        }
        return false;
    }));
    for (const auto &frame : relay.webSocketFrames()) {
        if (frame.raw[0] != 0x8A) continue;
        // 0x83 is the mask bit plus the length 3: a client masks its control frames as well.
        EXPECT_EQ(frame.raw[1], 0x83);
        EXPECT_EQ(frame.payload, (std::vector<uint8_t>{'a', 'b', 'c'}));
    }
    EXPECT_TRUE(waitForLog(capture, "queued WebSocket Pong (3 bytes)"));

    // 0x81 is a final text frame. The link logs it and drops it without ending the connection.
    relay.sendWebSocketRaw(RelayStandIn::webSocketFrame(0x81, {'t', 'x', 't'}));
    EXPECT_TRUE(waitForLog(capture, "unsupported WebSocket opcode 0x1 (3 byte payload)"));
    // Still the same connection: a round trip is answered on it.
    a.link.sendRoundtripRequest();
    EXPECT_TRUE(a.events.waitFor("roundtrip"));
    EXPECT_EQ(relay.acceptedCount(), 1);

    relay.sendWebSocketRaw(RelayStandIn::webSocketFrame(0x88, {}));
    EXPECT_TRUE(waitForLog(capture, "received WebSocket Close frame"));
    // Each connection sends op 19 once, so a second one proves that the link connected again and
    // got past the upgrade.
    EXPECT_TRUE(waitUntil([&] { return relay.framesWithOp(19).size() == 2; }));
    EXPECT_EQ(relay.acceptedCount(), 2);
}

TEST_F(LeafWebSocketTest, FaultyFramesEndTheConnectionAndTheLinkReconnects) {
    // Raw bytes sent to the link and the log line they must cause. The last two cases send no
    // payload, so the link has to refuse them from the length field alone.
    struct Case {
        std::vector<uint8_t> bytes;
        const char *line;
    };
    // 0xC2 sets a reserved bit (0x40) beside the final bit and opcode 2; 0x09 is a ping without
    // the final bit; 0x7E announces a 16-bit length, here 126 and 65535. The limit 31754 is the
    // largest message payload, 31744, plus the 10 byte message header.
    for (const Case &c : {Case{{0xC2, 0x00}, "WebSocket frame has non-zero RSV bits"},
                          Case{{0x09, 0x00}, "fragmented WebSocket control frame (opcode 0x9)"},
                          Case{{0x89, 0x7E, 0x00, 0x7E}, "WebSocket control frame payload length 126 exceeds 125"},
                          Case{{0x82, 0x7E, 0xFF, 0xFF}, "WebSocket frame payload length 65535 exceeds 31754"}}) {
        RelayStandIn relay(certificates.server);
        relay.setWebSocket(RelayStandIn::WebSocketAnswer::accept);
        WebSocketLink a({webSocketEntry(relay.port())});
        a.link.start();
        ASSERT_TRUE(waitUntil([&] { return !relay.framesWithOp(19).empty(); }));
        relay.sendWebSocketRaw(c.bytes);
        EXPECT_TRUE(waitForLog(capture, c.line)) << c.line;
        EXPECT_TRUE(waitUntil([&] { return relay.framesWithOp(19).size() == 2; })) << c.line;
    }
}

TEST_F(LeafWebSocketTest, RedirectsMoveTheTrackerAndTheNewHostMustBeNamed) {
    RelayStandIn target(certificates.server);
    target.setWebSocket(RelayStandIn::WebSocketAnswer::accept);
    RelayStandIn relay(certificates.server);
    const std::string location = "https://127.0.0.1:" + std::to_string(target.port()) + "/alt";
    relay.setWebSocket(RelayStandIn::WebSocketAnswer::redirect, location);
    {
        WebSocketLink a({webSocketEntry(relay.port())});
        a.link.start();
        ASSERT_TRUE(a.events.waitFor("connected"));
        EXPECT_TRUE(logHas(capture, "redirecting to " + location));
        // rfind() with position 0 matches only at the start, so this checks the request line and
        // the Host header and leaves the rest open.
        EXPECT_EQ(target.lastUpgradeRequest().rfind("GET /alt HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                        std::to_string(target.port()) + "\r\n",
                                                    0),
                  0u);
        EXPECT_EQ(a.link.currentZuvanpointPort(), target.port());
        EXPECT_EQ(a.link.currentZuvanpointPath(), "/alt");
    }
    {
        // Without a location the configured endpoint is tried again.
        relay.setWebSocket(RelayStandIn::WebSocketAnswer::redirect);
        const int before = relay.acceptedCount();
        WebSocketLink a({webSocketEntry(relay.port())});
        a.link.start();
        ASSERT_TRUE(waitForLog(capture, "no location header in redirect"));
        EXPECT_TRUE(waitUntil([&] { return relay.acceptedCount() >= before + 2; }));
        EXPECT_EQ(a.link.currentZuvanpointPort(), relay.port());
    }
    {
        // The server's certificate names 127.0.0.1 and relay.test, not localhost.
        relay.setWebSocket(RelayStandIn::WebSocketAnswer::redirect,
                           "https://localhost:" + std::to_string(target.port()) + "/alt");
        WebSocketLink a({webSocketEntry(relay.port())});
        a.link.start();
        // Both names lead to the same listener, so what differs from the first redirect is the
        // name checked against the certificate. The link must give up with reason 7 before it ever
        // reports a connection.
        EXPECT_TRUE(a.events.waitForReason("disconnected", 7));
        EXPECT_EQ(a.events.count("connected"), 0u);
    }
}

}  // namespace
