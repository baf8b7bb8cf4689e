// The relay link over QUIC against the relay stand-in's QUIC listener on
// 127.0.0.1: the connection and what the relay sees of it, keying material,
// trust and ALPN failures, failback between QUIC and TLS servers, a redirect
// to a QUIC server, FIPS mode, stop, and bad input from the relay.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "relay/leaf.h"
#include "relay/quic_zp.h"
#include "shared/crypto_setup.h"
#include "support/leaf_recorders.h"
#include "support/log_capture.h"
#include "support/relay_stand_in.h"
#include "support/relay_stand_in_quic.h"

namespace {

using Zuvanpoint = ConfigurationObjects::Zuvanpoint;
using Cluster = ConfigurationObjects::ZuvanpointCluster;

QuicListenerOptions quicRelayOptions(QuicListenerOptions::Alpn alpn = QuicListenerOptions::Alpn::relay) {
    QuicListenerOptions options;
    options.alpn = alpn;
    return options;
}

// Keeps the identity and trust settings of the ordinary relay entry and changes the protocol
// alone, so QUIC and TLS entries stay comparable. The short time-out keeps attempts against
// unresponsive servers brief.
Zuvanpoint quicEntry(uint16_t port, int32_t connectionTimeoutSecs = 2) {
    Zuvanpoint entry = relayEntry(port, connectionTimeoutSecs);
    entry.protocol = Zuvanpoint::zppQuic;
    return entry;
}

// The form in which the link's log lines name a QUIC server, so the tests can search for an exact
// address.
std::string quicUrl(uint16_t port) { return "quic://127.0.0.1:" + std::to_string(port); }

// The number after `prefix` in the first log line holding it; -1 when none.
long numberAfter(LogCapture &capture, const std::string &prefix) {
    // For a line with "pausing for 17234 milliseconds" and a prefix ending in "for ", the
    // substring starts at 17234 and std::stol stops at the blank. The prefix must reach right up
    // to the number, because std::stol throws when no number comes first.
    const std::string line = logLineContaining(capture, prefix);
    if (line.empty()) return -1;
    return std::stol(line.substr(line.find(prefix) + prefix.size()));
}

// The relay has the link's hello: its side of the connection is up, so that
// what it sends reaches the link.
bool helloArrived(RelayStandIn &relay) {
    // Op 19 is the link's hello. The link's own connected event can come earlier than this, so
    // tests that send from the relay wait here first.
    return waitUntil([&] { return !relay.framesWithOp(19).empty(); });
}

// A link with its recorders over the given entries.
struct QuicLinkUnderTest {
    // Configures the cluster but does not start the link, so that a test can register its streams
    // first and see them go out right after the hello.
    explicit QuicLinkUnderTest(std::vector<Zuvanpoint> entries, int32_t rolloverSecs = 10,
                               Cluster::ConnectionStrategy strategy = Cluster::csRoundRobin)
        : link(&events, nullptr, "{device}", "node-1") {
        Cluster cluster = relayCluster(std::move(entries), rolloverSecs);
        cluster.connectionStrategy = strategy;
        link.setCluster(cluster);
    }
    // The stream recorder belongs to the caller and must outlive its use by the link; the returned
    // value is the token the link gave the stream.
    uint16_t addStream(StreamRecorder &stream, const std::string &streamId = "group-1") {
        return link.registerStream(&stream, "mission-1", streamId, "", 0, "", 0, false, 0);
    }
    // The value() defaults turn a missing field into a mismatch instead of an exception. A TLS
    // relay connection is reported as "tcp" here, not as "tls".
    bool connectedTo(uint16_t port, const char *protocol) {
        return events.waitFor("connected", [&](const nlohmann::json &d) {
            return d.value("port", 0) == port && d.value("protocol", "") == protocol;
        });
    }

    // Must stay ahead of link: the link is given its address at construction and, being declared
    // later, is destroyed before it.
    LeafEventRecorder events;
    Leaf link;
};

class LeafQuicTest : public ::testing::Test {
protected:
    // The override is static and would carry over into later tests. TearDown also runs after an
    // ASSERT has left the test body early, which a reset at the end of the test would miss.
    void TearDown() override { QuicZp::setIdleTimeoutMsForTests(0); }

    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    LogCapture capture;
};

TEST_F(LeafQuicTest, ConnectsWithAlpnIdentityAndServerNameAndSendsHelloThenRegistrations) {
    // Runs once with a server name and once without, since an empty sni must reach the relay as no
    // name and not as a made-up one.
    for (const std::string sni : {"relay.test", ""}) {
        RelayStandIn relay(certificates.server, quicRelayOptions());
        Zuvanpoint entry = quicEntry(relay.port());
        entry.sni = sni;
        QuicLinkUnderTest a({entry});
        StreamRecorder first;
        StreamRecorder second;
        // Both streams are registered before the start, which fixes the expected order of frames:
        // hello, group-1, group-2.
        a.addStream(first, "group-1");
        a.addStream(second, "group-2");
        a.link.start();
        ASSERT_TRUE(a.connectedTo(relay.port(), "quic")) << sni;
        EXPECT_TRUE(logHas(capture, "connected zp QUIC to " + quicUrl(relay.port()) + " (127.0.0.1)"));
        ASSERT_TRUE(waitUntil([&] { return first.connectedCount() == 1 && second.connectedCount() == 1; }));

        ASSERT_EQ(relay.quic().peers().size(), 1u);
        const QuicPeerRecord seen = relay.quic().peers().front();
        EXPECT_EQ(seen.alpn, "zvt-zuvanpoint-v1");
        // The relay saw the subject of the client certificate, so the identity from the entry was
        // really presented during the handshake.
        EXPECT_NE(seen.clientSubject.find("CN=tavrix group"), std::string::npos);
        EXPECT_EQ(seen.serverName, sni);
        // Both ends derive keying material from the same TLS session, so equal values show that
        // they speak to each other directly and use the same derivation.
        EXPECT_EQ(a.link.keyingMaterial(), seen.keying);

        const std::vector<RelayStandIn::Frame> frames = relay.frames();
        // One hello and two registrations are the minimum; later frames may follow and are not
        // looked at.
        ASSERT_GE(frames.size(), 3u);
        EXPECT_EQ(frames[0].op, 19);
        EXPECT_EQ(frames[0].id, 0u);
        // The frame index doubles as the group number: frame 1 must register group-1 and frame 2
        // group-2.
        for (size_t i = 1; i <= 2; ++i) {
            EXPECT_EQ(frames[i].op, 1);
            EXPECT_EQ(frames[i].json()["streamId"], "group-" + std::to_string(i));
        }
        // Media travel both ways on the stream.
        relay.sendRaw(RelayStandIn::pack(1, 9, 0, {0x00, 0x07, 0xAB}));
        EXPECT_TRUE(waitUntil([&] { return first.dataCount() == 1; }));
        a.link.stop();
        // Stopping locally is reported with reason 3, the same value the tests below expect when
        // the relay closes or goes silent.
        EXPECT_TRUE(a.events.waitForReason("disconnected", 3));
    }
}

TEST_F(LeafQuicTest, TrustAndAlpnFailuresPauseShortlyWithoutConnecting) {
    static const TestCertificate otherCa = TestCertificate::selfSigned(RelayTestCertificates::caOptions("other CA"));
    // The address in this certificate is right, so its unknown issuer is the one thing that can
    // make verification fail.
    static const TestCertificate untrusted =
        TestCertificate::signedBy(otherCa, RelayTestCertificates::leafOptions("foreign", {}, {"127.0.0.1"}));
    // The reverse of the case above: issued by the trusted CA, but for a name that does not match
    // 127.0.0.1.
    static const TestCertificate otherName = TestCertificate::signedBy(
        certificates.ca, RelayTestCertificates::leafOptions("other", {"other.test"}, {}));
    struct Case {
        const char *name;
        const TestCertificate *server;
        QuicListenerOptions::Alpn alpn;
    };
    // Two trust failures and two ALPN failures, all expected to take the same path through the
    // link. QUIC needs an agreed ALPN, so a server without one is no better than a server with a
    // foreign one.
    const std::vector<Case> cases = {
        {"untrusted certificate", &untrusted, QuicListenerOptions::Alpn::relay},
        {"trusted, wrong name", &otherName, QuicListenerOptions::Alpn::relay},
        {"server offers only h3", &certificates.server, QuicListenerOptions::Alpn::h3},
        {"server without ALPN", &certificates.server, QuicListenerOptions::Alpn::none},
    };
    for (const Case &c : cases) {
        // A capture for this round alone, so that the log search cannot match a line from an
        // earlier case.
        LogCapture lines;
        RelayStandIn relay(*c.server, quicRelayOptions(c.alpn));
        QuicLinkUnderTest a({quicEntry(relay.port())});
        a.link.start();
        ASSERT_TRUE(a.events.waitForReason("pausing", 2)) << c.name;
        EXPECT_TRUE(logHas(lines, "QUIC SSL_connect() failed for " + quicUrl(relay.port()) + ", rc=")) << c.name;
        const int pause = a.events.named("pausing")[0].detail["msToNextConnectionAttempt"];
        // The range is the jitter added to a pause of 0, between 400 and 1499 ms. It also tells
        // these failures apart from those with a security pause, which starts at 15000 ms.
        EXPECT_GE(pause, 400) << c.name;
        EXPECT_LE(pause, 1499) << c.name;
        EXPECT_EQ(a.events.count("connected"), 0u) << c.name;
        a.link.stop();
    }
    // Without verification the untrusted server is taken.
    RelayStandIn relay(untrusted, quicRelayOptions());
    Zuvanpoint entry = quicEntry(relay.port());
    entry.verifyPeer = false;
    QuicLinkUnderTest a({entry});
    a.link.start();
    EXPECT_TRUE(a.connectedTo(relay.port(), "quic"));
    a.link.stop();
}

TEST_F(LeafQuicTest, FailbackFromTlsToAQuicServerThatComesUp) {
    // The backup entry gets an identity of its own, so the subject that a server records shows
    // which entry's certificate the link presented to it.
    static const TestCertificate backupIdentity =
        TestCertificate::signedBy(certificates.ca, RelayTestCertificates::leafOptions("tavrix backup", {}, {}));
    RelayStandIn preferred(certificates.server, quicRelayOptions());
    // The port is taken and can be named in the cluster, but datagrams get no answer, so the link
    // sees a server that is down.
    preferred.quic().setSilent(true);  // down
    RelayStandIn backup(certificates.server);
    Zuvanpoint backupEntry = relayEntry(backup.port(), 1);
    backupEntry.certificate = backupIdentity.certificatePem();
    backupEntry.certificateKey = backupIdentity.privateKeyPem();
    // Entry time-outs and rollover are both one second because this link runs on the real clock
    // and must first fail on the preferred server.
    QuicLinkUnderTest a({quicEntry(preferred.port(), 1), backupEntry}, 1, Cluster::csFailback);
    a.link.start();
    ASSERT_TRUE(a.connectedTo(backup.port(), "tcp"));
    // Probing starts once a frame has come from the relay, so the backup sends a hello; the wait
    // below makes sure the link has handled it before the preferred server comes up.
    backup.sendRaw(RelayStandIn::pack(19, 0, "{}"));
    ASSERT_TRUE(waitForLog(capture, "handleIncoming_hello"));
    preferred.quic().setSilent(false);

    const std::string url = quicUrl(preferred.port());
    // No manual clock is passed to this link, so the wait before a probe passes in real time and
    // each log wait needs several seconds.
    const auto limit = std::chrono::seconds(7);
    EXPECT_TRUE(waitForLog(capture, "failback probe trying higher-priority cluster index 0 (" + url + ")", limit));
    EXPECT_TRUE(waitForLog(capture, "failback QUIC probe handshake OK for " + url, limit));
    EXPECT_TRUE(waitForLog(capture, "failback probe reached higher-priority ZP index 0 — reconnecting", limit));
    EXPECT_TRUE(waitForLog(capture, "failback switching to cluster ZP index 0", limit));
    ASSERT_TRUE(a.connectedTo(preferred.port(), "quic"));
    EXPECT_EQ(a.link.currentZuvanpointPort(), preferred.port());
    ASSERT_TRUE(helloArrived(preferred));
    // The probe and the connection both presented the preferred entry's identity.
    const std::vector<QuicPeerRecord> seen = preferred.quic().peers();
    // At least two records: the probe's handshake and the connection proper. Had the probe
    // borrowed the identity of the backup connection in use, the loop below would meet the wrong
    // subject.
    ASSERT_GE(seen.size(), 2u);
    for (const QuicPeerRecord &record : seen) {
        EXPECT_NE(record.clientSubject.find("CN=tavrix group"), std::string::npos);
    }
    EXPECT_NE(backup.lastClientSubject().find("CN=tavrix backup"), std::string::npos);
    a.link.stop();
}

TEST_F(LeafQuicTest, UntrustedPreferredServerFailsTheProbeAndKeyingStays) {
    static const TestCertificate otherCa = TestCertificate::selfSigned(RelayTestCertificates::caOptions("probe CA"));
    static const TestCertificate untrusted =
        TestCertificate::signedBy(otherCa, RelayTestCertificates::leafOptions("foreign", {}, {"127.0.0.1"}));
    // The backup runs once over QUIC and once over TLS, because the failing QUIC probe must leave
    // either kind of connection untouched.
    for (const bool backupOverQuic : {true, false}) {
        LogCapture lines;
        RelayStandIn preferred(untrusted, quicRelayOptions());
        std::unique_ptr<RelayStandIn> backup =
            backupOverQuic ? std::make_unique<RelayStandIn>(certificates.server, quicRelayOptions())
                           : std::make_unique<RelayStandIn>(certificates.server);
        const Zuvanpoint backupEntry = backupOverQuic ? quicEntry(backup->port(), 1) : relayEntry(backup->port(), 1);
        QuicLinkUnderTest a({quicEntry(preferred.port(), 1), backupEntry}, 1, Cluster::csFailback);
        a.link.start();
        ASSERT_TRUE(a.connectedTo(backup->port(), backupOverQuic ? "quic" : "tcp"));
        // Taken before the probe runs, to be compared afterwards. The probe does a TLS handshake
        // of its own, and nothing from it may replace the keying material of the live connection.
        const std::vector<uint8_t> keying = a.link.keyingMaterial();
        if (backupOverQuic) {
            ASSERT_TRUE(waitUntil([&] { return backup->quic().peers().size() == 1; }));
            EXPECT_EQ(keying, backup->quic().peers().front().keying);
        }
        ASSERT_TRUE(helloArrived(*backup));
        backup->sendRaw(RelayStandIn::pack(19, 0, "{}"));
        // The probe gives up after trying the addresses the host resolved to. This line marks the
        // end of the attempt, so the checks below see the state after the failure.
        EXPECT_TRUE(waitForLog(lines,
                               "failback QUIC probe: exhausted resolved addresses for 127.0.0.1:" +
                                   std::to_string(preferred.port()) + " without handshake success",
                               std::chrono::seconds(10)));
        EXPECT_EQ(a.link.currentZuvanpointPort(), backup->port());
        // A count of one means that the link did not even reconnect to the same backup.
        EXPECT_EQ(a.events.count("connected"), 1u);
        EXPECT_EQ(a.link.keyingMaterial(), keying);
        a.link.stop();
    }
}

TEST_F(LeafQuicTest, WebSocketRedirectToAQuicServerConnectsOverQuic) {
    RelayStandIn target(certificates.server, quicRelayOptions());
    RelayStandIn relay(certificates.server);
    relay.setWebSocket(RelayStandIn::WebSocketAnswer::redirect, quicUrl(target.port()) + "/");
    Zuvanpoint entry = relayEntry(relay.port());
    entry.protocol = Zuvanpoint::zppWebSocket;
    QuicLinkUnderTest a({entry});
    a.link.start();
    ASSERT_TRUE(a.connectedTo(target.port(), "quic"));
    ASSERT_TRUE(helloArrived(target));
    // One handshake at the target: the redirect is followed by a single connection, without a
    // trial one before it.
    EXPECT_EQ(target.quic().peers().size(), 1u);
    a.link.stop();
}

TEST_F(LeafQuicTest, FipsModeRefusesQuicWithASecurityPauseAndSkipsProbes) {
    // The switch is process-wide and is set before the link exists, so its first attempt already
    // runs in FIPS mode. It is cleared again after the link has stopped.
    Crypto::testing::forceFipsActive(true);
    RelayStandIn preferred(certificates.server, quicRelayOptions());
    RelayStandIn backup(certificates.server);
    QuicLinkUnderTest a({quicEntry(preferred.port(), 1), relayEntry(backup.port(), 1)}, 1, Cluster::csFailback);
    a.link.start();
    ASSERT_TRUE(waitForLog(capture, "QUIC is not available in this OpenSSL build"));
    const std::string prefix = "security error detected - pausing for ";
    ASSERT_TRUE(waitForLog(capture, prefix));
    const long pause = numberAfter(capture, prefix);
    // The bounds are those of Leaf::securityPauseMs(), far above the 400 to 1499 ms of an ordinary
    // failure.
    EXPECT_GE(pause, 15000);
    EXPECT_LE(pause, 44999);
    EXPECT_NE(logLineContaining(capture, prefix).find(" milliseconds "), std::string::npos);
    ASSERT_TRUE(a.events.waitForReason("pausing", 2));
    // The event and the log line must tell the same number, so the pause is drawn once and then
    // reported twice.
    EXPECT_EQ(a.events.named("pausing")[0].detail["msToNextConnectionAttempt"], pause);
    // Cut the security pauses short until the link rolls over to the TLS server.
    ASSERT_TRUE(waitUntil([&] {
        a.link.onNetworkConnectivityChanged(true);
        return a.events.count("connected") > 0;
    }));
    ASSERT_TRUE(a.connectedTo(backup.port(), "tcp"));
    backup.sendRaw(RelayStandIn::pack(19, 0, "{}"));
    EXPECT_TRUE(waitForLog(capture, "failback QUIC probe skipped: QUIC is not available in this OpenSSL build",
                           std::chrono::seconds(10)));
    a.link.stop();
    Crypto::testing::forceFipsActive(false);
    // Zero datagrams show that QUIC is refused before anything is sent, both for the connection
    // attempts and for the skipped probe.
    EXPECT_EQ(preferred.quic().datagramsReceived(), 0);
}

TEST_F(LeafQuicTest, StopClosesTheConnectionWithinASecond) {
    RelayStandIn relay(certificates.server, quicRelayOptions());
    QuicLinkUnderTest a({quicEntry(relay.port())});
    a.link.start();
    ASSERT_TRUE(a.connectedTo(relay.port(), "quic"));
    // The relay's side must be up before the stop, or the close could meet a half-finished
    // handshake and the counts below would not be steady.
    ASSERT_TRUE(helloArrived(relay));
    const auto started = std::chrono::steady_clock::now();
    a.link.stop();
    EXPECT_LE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    // The relay receives an explicit close, so it can drop the connection at once and need not
    // wait for its idle time-out.
    EXPECT_TRUE(waitUntil([&] { return relay.quic().closesReceived() == 1; }));
    EXPECT_EQ(relay.quic().liveConnections(), 0);
}

TEST_F(LeafQuicTest, RandomDatagramsLeaveFramesFlowingInOrder) {
    RelayStandIn relay(certificates.server, quicRelayOptions());
    QuicLinkUnderTest a({quicEntry(relay.port())});
    StreamRecorder stream;
    a.addStream(stream);
    a.link.start();
    ASSERT_TRUE(waitUntil([&] { return stream.connectedCount() == 1; }));
    // The counter itself is the media byte, which lets the check below prove order as well as
    // completeness.
    for (uint8_t i = 0; i < 20; ++i) {
        // Five junk datagrams before each frame make one hundred in total; QUIC discards packets
        // that fail authentication, so none may disturb the stream.
        relay.quic().sendRandomDatagrams(5);
        relay.sendRaw(RelayStandIn::pack(1, 9, 0, {0x00, 0x07, i}));
    }
    ASSERT_TRUE(waitUntil([&] { return stream.dataCount() == 20; }));
    const auto received = stream.received();
    // The recorder's payload no longer holds the two token bytes, so frame i must arrive as the
    // single byte i.
    for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(received[i].second, std::vector<uint8_t>{i});
    // Still one connected event: frames that arrived after a hidden reconnect would not satisfy
    // the test.
    EXPECT_EQ(a.events.count("connected"), 1u);
    a.link.stop();
}

TEST_F(LeafQuicTest, RelayClosingWithAnErrorEndsTheConnectionAndTheLinkReconnects) {
    RelayStandIn relay(certificates.server, quicRelayOptions());
    QuicLinkUnderTest a({quicEntry(relay.port())});
    StreamRecorder stream;
    a.addStream(stream);
    a.link.start();
    ASSERT_TRUE(waitUntil([&] { return stream.connectedCount() == 1; }));
    relay.quic().close(-1, 0x101, "maintenance");
    EXPECT_TRUE(a.events.waitForReason("disconnected", 3));
    // The stream hears of the loss separately from the link's event, with a reason value of its
    // own: 1 here, against 3 for the link.
    EXPECT_TRUE(waitUntil([&] { return stream.hasReason(1); }));
    // The second hello and the second connected callback come without another registerStream call,
    // so the link registers its known streams again by itself.
    EXPECT_TRUE(waitUntil([&] { return stream.connectedCount() == 2 && relay.framesWithOp(19).size() == 2; }));
    a.link.stop();
}

TEST_F(LeafQuicTest, SilentRelayEndsIdleAndTheLinkReconnects) {
    // Set before the link starts so that its connection picks up the short value, and the loss
    // shows within the test's waits.
    QuicZp::setIdleTimeoutMsForTests(2000);
    RelayStandIn relay(certificates.server, quicRelayOptions());
    QuicLinkUnderTest a({quicEntry(relay.port())});
    a.link.start();
    ASSERT_TRUE(helloArrived(relay));
    // Silences the connection that is already up, while a new one can still be made; the second
    // hello awaited below depends on that.
    relay.quic().silenceConnected();
    ASSERT_TRUE(waitForLog(capture, "QUIC idle time-out on 127.0.0.1:" + std::to_string(relay.port()) + " after "));
    EXPECT_TRUE(a.events.waitForReason("disconnected", 3));
    EXPECT_TRUE(waitUntil([&] { return relay.framesWithOp(19).size() == 2; }));
    a.link.stop();
}

TEST_F(LeafQuicTest, SilentServerTimesTheHandshakeOut) {
    RelayStandIn relay(certificates.server, quicRelayOptions());
    relay.quic().setSilent(true);
    // The connection time-out of one second is what ends this attempt, as the server returns
    // nothing at all.
    QuicLinkUnderTest a({quicEntry(relay.port(), 1)});
    a.link.start();
    const std::string prefix = "QUIC SSL_connect() timeout for " + quicUrl(relay.port()) + " after ";
    ASSERT_TRUE(waitForLog(capture, prefix));
    // The logged duration may exceed the configured 1000 ms by up to 500 ms. The ASSERT before it
    // rules out the -1 for a missing line, which would pass this check.
    EXPECT_LE(numberAfter(capture, prefix), 1500);
    // Datagrams did reach the server, so the time-out came from its silence and not from packets
    // sent elsewhere.
    EXPECT_GT(relay.quic().datagramsReceived(), 0);
    EXPECT_EQ(a.events.count("connected"), 0u);
    a.link.stop();
}

TEST_F(LeafQuicTest, VersionTwoHeaderPausesForTheLoggedTime) {
    RelayStandIn relay(certificates.server, quicRelayOptions());
    QuicLinkUnderTest a({quicEntry(relay.port())});
    a.link.start();
    ASSERT_TRUE(a.connectedTo(relay.port(), "quic"));
    ASSERT_TRUE(helloArrived(relay));
    // In the form with four arguments the first is the protocol version, so this is a hello frame
    // (op 19) whose header claims version 2.
    relay.sendRaw(RelayStandIn::pack(2, 19, 0, {}));
    const std::string prefix = "invalid protocol version - pausing for ";
    ASSERT_TRUE(waitForLog(capture, prefix));
    const long pause = numberAfter(capture, prefix);
    // A wrong version is treated like a security error, with the same 15000 to 44999 ms range, and
    // not like a lost connection that is soon retried.
    EXPECT_GE(pause, 15000);
    EXPECT_LE(pause, 44999);
    EXPECT_NE(logLineContaining(capture, prefix).find(" milliseconds for " + quicUrl(relay.port())),
              std::string::npos);
    a.link.stop();
}

}  // namespace
