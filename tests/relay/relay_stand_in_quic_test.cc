// The relay stand-in's QUIC listener, checked with the small client of the
// same support file: what it records of a handshake, the ops it serves on the
// stream, ALPN choices, closes both ways and its faults.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/leaf_recorders.h"
#include "support/relay_stand_in.h"
#include "support/relay_stand_in_quic.h"
#include "support/wait_until.h"

namespace {

QuicListenerOptions quicListenerOptions(QuicListenerOptions::Alpn alpn = QuicListenerOptions::Alpn::relay) {
    QuicListenerOptions options;
    options.alpn = alpn;
    return options;
}

// Presents the group certificate by default. The identity is held as a pointer, so the certificate
// set must outlive the client's use of these options.
QuicTestClient::Options quicClientOptions(const std::string &serverName = std::string()) {
    QuicTestClient::Options options;
    options.identity = &RelayTestCertificates::get().group;
    options.serverName = serverName;
    return options;
}

// Op 19 with id 0. Tests count frames with op 19 to tell that a client's hello has reached the
// relay.
std::vector<uint8_t> quicHelloFrame() { return RelayStandIn::pack(19, 0, R"({"capabilities":[]})"); }

// Creating the socket is not proof enough, since a host may support IPv6 and still have no ::1
// address. Binding to it tests that, and the port left at 0 lets the system pick a free one.
bool quicIpv6LoopbackAvailable() {
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

TEST(RelayStandInQuicTest, RecordsAlpnServerNameCertificateAndKeying) {
    RelayStandIn relay(RelayTestCertificates::get().server, quicListenerOptions());
    QuicTestClient client(relay.port(), quicClientOptions("relay.test"));
    ASSERT_TRUE(client.handshake());
    EXPECT_EQ(client.alpn(), kRelayAlpn);
    // The client may finish its handshake before the relay has recorded the peer, so the record is
    // waited for.
    ASSERT_TRUE(waitUntil([&] { return relay.quic().peers().size() == 1; }));
    const QuicPeerRecord record = relay.quic().peers().front();
    EXPECT_EQ(record.connection, 0);
    EXPECT_EQ(record.alpn, kRelayAlpn);
    EXPECT_EQ(record.serverName, "relay.test");
    EXPECT_FALSE(record.clientCertificateDer.empty());
    EXPECT_NE(record.clientSubject.find("CN=tavrix group"), std::string::npos);
    EXPECT_EQ(relay.lastClientSubject(), record.clientSubject);
    // The length is checked first because the comparison below would also hold for two empty
    // values.
    ASSERT_EQ(record.keying.size(), kRelayKeyingBytes);
    EXPECT_EQ(client.keying(), record.keying);
}

TEST(RelayStandInQuicTest, WithoutServerNameOrCertificateRecordsNone) {
    RelayStandIn relay(RelayTestCertificates::get().server, quicListenerOptions());
    // Default options instead of quicClientOptions, which would set the group identity. The
    // handshake must still succeed, so the listener records a client certificate but does not
    // demand one.
    QuicTestClient::Options options;
    QuicTestClient client(relay.port(), options);
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(waitUntil([&] { return relay.quic().peers().size() == 1; }));
    EXPECT_EQ(relay.quic().peers().front().serverName, "");
    EXPECT_TRUE(relay.quic().peers().front().clientCertificateDer.empty());
}

TEST(RelayStandInQuicTest, ServesOpsOnTheStream) {
    RelayStandIn relay(RelayTestCertificates::get().server, quicListenerOptions());
    QuicTestClient client(relay.port(), quicClientOptions());
    ASSERT_TRUE(client.handshake());
    std::vector<uint8_t> bytes = quicHelloFrame();
    const std::vector<uint8_t> registration =
        RelayStandIn::pack(1, 42, R"({"clientToken":3,"missionId":"m","streamId":"s"})");
    // Both frames go out in one send, so the relay has to split the stream by the frames' own
    // lengths. The first answer read below belongs to the registration.
    bytes.insert(bytes.end(), registration.begin(), registration.end());
    client.send(bytes);
    const std::vector<uint8_t> header = client.receive(10);
    ASSERT_EQ(header.size(), 10u);
    EXPECT_EQ(header[3], 2);  // op 2
    EXPECT_EQ(header[7], 42);
    // The length is big-endian in bytes 8 and 9: 0x01 and 0x02 would mean 258 bytes to read.
    const std::vector<uint8_t> payload = client.receive((header[8] << 8) | header[9]);
    const nlohmann::json answer = nlohmann::json::parse(payload.begin(), payload.end());
    EXPECT_EQ(answer["result"], "OK");
    EXPECT_EQ(answer["clientToken"], 3);
    // Read without waiting: the answer has arrived, and the test counts on both frames being
    // recorded by then.
    const std::vector<RelayStandIn::Frame> frames = relay.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].op, 19);
    EXPECT_EQ(frames[1].op, 1);
    EXPECT_EQ(frames[1].id, 42u);
    // Media echoed on the same stream, in order.
    relay.setEcho(true);
    std::vector<uint8_t> media;
    for (uint8_t i = 0; i < 50; ++i) {
        // Each frame is filled with its own index, so a lost, repeated or swapped frame breaks the
        // comparison with what was sent.
        const std::vector<uint8_t> frame = RelayStandIn::pack(1, 9, 0, std::vector<uint8_t>(160, i));
        media.insert(media.end(), frame.begin(), frame.end());
    }
    client.send(media);
    EXPECT_EQ(client.receive(media.size()), media);
}

TEST(RelayStandInQuicTest, AlpnTable) {
    struct Case {
        const char *name;
        QuicListenerOptions::Alpn server;
        std::string offered;
        bool handshakes;
        std::string selected;
    };
    // Only a real mismatch, both sides naming protocols with none in common, fails the handshake.
    // If either side leaves ALPN out, the connection is made with no protocol selected.
    const std::vector<Case> cases = {
        {"relay offered, relay served", QuicListenerOptions::Alpn::relay, kRelayAlpn, true, kRelayAlpn},
        {"server refuses without h3", QuicListenerOptions::Alpn::h3, kRelayAlpn, false, ""},
        {"server without ALPN", QuicListenerOptions::Alpn::none, kRelayAlpn, true, ""},
        {"client without ALPN", QuicListenerOptions::Alpn::relay, "", true, ""},
    };
    for (const Case &c : cases) {
        // A new relay for each case, so a refused handshake leaves nothing behind for the next
        // one.
        RelayStandIn relay(RelayTestCertificates::get().server, quicListenerOptions(c.server));
        QuicTestClient::Options options = quicClientOptions();
        options.alpn = c.offered;
        QuicTestClient client(relay.port(), options);
        EXPECT_EQ(client.handshake(3000), c.handshakes) << c.name;
        if (c.handshakes) {
            EXPECT_EQ(client.alpn(), c.selected) << c.name;
        }
    }
}

TEST(RelayStandInQuicTest, CountsTheClientsConnectionClose) {
    RelayStandIn relay(RelayTestCertificates::get().server, quicListenerOptions());
    QuicTestClient client(relay.port(), quicClientOptions());
    ASSERT_TRUE(client.handshake());
    client.send(quicHelloFrame());
    // Once the hello is recorded the connection must already be counted, which is why the count
    // below is read without waiting.
    ASSERT_TRUE(waitUntil([&] { return relay.framesWithOp(19).size() == 1; }));
    EXPECT_EQ(relay.liveConnections(), 1);
    client.close(7);
    ASSERT_TRUE(waitUntil([&] { return relay.quic().closesReceived() == 1; }));
    EXPECT_EQ(relay.quic().lastCloseCode(), 7u);
    // The relay and its QUIC listener keep separate connection counts. Both have to fall to 0,
    // possibly some time after the close itself was counted.
    EXPECT_TRUE(waitUntil([&] { return relay.liveConnections() == 0 && relay.quic().liveConnections() == 0; }));
}

TEST(RelayStandInQuicTest, ClosesWithAnErrorCode) {
    RelayStandIn relay(RelayTestCertificates::get().server, quicListenerOptions());
    QuicTestClient client(relay.port(), quicClientOptions());
    ASSERT_TRUE(client.handshake());
    // The close below acts on connections the listener already has, so it must not run before this
    // one is live.
    ASSERT_TRUE(waitUntil([&] { return relay.quic().liveConnections() == 1; }));
    // The first connection is recorded with index 0, so -1 names no single connection, yet the
    // close must reach this client.
    relay.quic().close(-1, 5, "going away");
    uint64_t code = 0;
    // closedByPeer fills in the code and is asked only once the client is no longer open.
    EXPECT_TRUE(waitUntil([&] { return !client.isOpen() && client.closedByPeer(code); }, std::chrono::seconds(5)));
    EXPECT_EQ(code, 5u);
    EXPECT_TRUE(waitUntil([&] { return relay.liveConnections() == 0; }));
}

TEST(RelayStandInQuicTest, SilentFromTheStartAnswersNothing) {
    RelayStandIn relay(RelayTestCertificates::get().server, quicListenerOptions());
    // Set before the client exists, so that even its first datagram goes unanswered.
    relay.quic().setSilent(true);
    QuicTestClient client(relay.port(), quicClientOptions());
    EXPECT_FALSE(client.handshake(800));
    // Shows that the client's datagrams did arrive, so the handshake failed for want of an answer
    // and not for want of traffic.
    EXPECT_GT(relay.quic().datagramsReceived(), 0);
    EXPECT_EQ(relay.acceptedCount(), 0);
}

TEST(RelayStandInQuicTest, SilencedConnectionStopsAnsweringWhileNewOnesAreServed) {
    RelayStandIn relay(RelayTestCertificates::get().server, quicListenerOptions());
    QuicTestClient first(relay.port(), quicClientOptions());
    ASSERT_TRUE(first.handshake());
    // Only connections present at the call below are silenced. Without this wait the first client
    // could be missed and served as usual.
    ASSERT_TRUE(waitUntil([&] { return relay.quic().liveConnections() == 1; }));
    relay.quic().silenceConnected();
    const int before = relay.quic().datagramsReceived();
    first.send(quicHelloFrame());
    // The wait for a byte that must not come also gives the hello time to arrive, so the datagram
    // count can rise while no frame is recorded.
    EXPECT_TRUE(first.receive(1, 300).empty());
    EXPECT_GT(relay.quic().datagramsReceived(), before);
    EXPECT_TRUE(relay.frames().empty());
    QuicTestClient second(relay.port(), quicClientOptions());
    ASSERT_TRUE(second.handshake());
    second.send(quicHelloFrame());
    // Exactly one hello: the second client's. The silenced client's hello must not be counted.
    EXPECT_TRUE(waitUntil([&] { return relay.framesWithOp(19).size() == 1; }));
}

TEST(RelayStandInQuicTest, RandomDatagramsDoNotDisturbTheStream) {
    RelayStandIn relay(RelayTestCertificates::get().server, quicListenerOptions());
    relay.setEcho(true);
    QuicTestClient client(relay.port(), quicClientOptions());
    ASSERT_TRUE(client.handshake());
    std::vector<uint8_t> sent;
    std::vector<uint8_t> received;
    for (uint8_t round = 0; round < 5; ++round) {
        // Ten random datagrams go out ahead of each round's frame, 50 in all. QUIC discards
        // packets it cannot authenticate, so the echoed stream must stay whole.
        relay.quic().sendRandomDatagrams(10);
        const std::vector<uint8_t> frame = RelayStandIn::pack(1, 9, 0, std::vector<uint8_t>(100, round));
        sent.insert(sent.end(), frame.begin(), frame.end());
        client.send(frame);
        // Waiting for each echo keeps the rounds in step. A short read is not checked here but
        // shows up in the final comparison.
        const std::vector<uint8_t> echoed = client.receive(frame.size());
        received.insert(received.end(), echoed.begin(), echoed.end());
    }
    EXPECT_EQ(received, sent);
}

TEST(RelayStandInQuicTest, RelayOpensTheStreamFirst) {
    QuicListenerOptions options = quicListenerOptions();
    options.relayOpensStream = true;
    options.relayHello = quicHelloFrame();
    RelayStandIn relay(RelayTestCertificates::get().server, options);
    QuicTestClient client(relay.port(), quicClientOptions());
    ASSERT_TRUE(client.handshake());
    // The client has sent no frame yet, so these bytes can only come from the stream the relay
    // opened.
    EXPECT_EQ(client.receive(options.relayHello.size()), options.relayHello);
    client.send(RelayStandIn::pack(10, 9, R"({"clientTs":1})"));
    EXPECT_TRUE(waitUntil([&] { return relay.framesWithOp(10).size() == 1; }));
    // Reads just the 10-byte header of the answer; its payload is left unread.
    EXPECT_EQ(client.receive(10).size(), 10u);  // the round-trip answer on the relay's stream
}

TEST(RelayStandInQuicTest, ScriptedChainAndIpv6) {
    if (!quicIpv6LoopbackAvailable()) GTEST_SKIP() << "no ::1";
    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    QuicListenerOptions options = quicListenerOptions();
    options.ipv6 = true;
    // The server's own certificate comes first and its issuer after it, the order TLS expects. The
    // chain holds pointers into the certificate set.
    options.chain = {&certificates.server, &certificates.ca};
    RelayStandIn relay(certificates.server, options);
    QuicTestClient::Options client = quicClientOptions();
    // Both ends need the flag, since the listener was set to IPv6 as well.
    client.ipv6 = true;
    QuicTestClient peer(relay.port(), client);
    EXPECT_TRUE(peer.handshake());
}

}  // namespace
