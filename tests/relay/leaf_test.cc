// The relay link without a connection: its cluster trackers, the pacing
// helpers, the frame assembler of the direct path and the dispatcher of an
// unstarted link.

#include "relay/leaf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "media/referenced_buffer.h"
#include "relay/message_header.h"
#include "relay/relay_frame_assembler.h"
#include "relay/tcp_ssl_socket_writer.h"
#include "support/leaf_recorders.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/relay_stand_in.h"

namespace {

// Starts from a complete relay entry and replaces the address parts. The protocol is a plain
// integer so that a case can pass a value outside the enum, such as 5.
ConfigurationObjects::Zuvanpoint plainEntry(const std::string &host, int32_t port, int32_t protocol,
                                            const std::string &path = "") {
    ConfigurationObjects::Zuvanpoint entry = relayEntry(static_cast<uint16_t>(port));
    entry.host.address = host;
    entry.host.port = port;
    entry.protocol = static_cast<ConfigurationObjects::Zuvanpoint::Protocol>(protocol);
    entry.path = path;
    return entry;
}

TEST(LeafClusterTest, EntriesBecomeEndpoints) {
    // The want fields are compared for accepted entries alone; line is nullptr where no log line
    // is checked.
    struct Case {
        const char *host;
        int32_t port;
        int32_t protocol;
        const char *path;
        bool accepted;
        const char *wantHost;
        int32_t wantPort;
        const char *wantPath;
        const char *wantProtocol;
        const char *line;
    };
    // A port in the URL wins over port 0, as 9000 does in the first case. Without one the protocol
    // decides: 7443 for QUIC, 8443 for WebSocket. Schemes match in any letter case, and the
    // brackets of an IPv6 address are dropped from the host. A scheme that contradicts the
    // protocol field is refused, not resolved in favour of either.
    const std::vector<Case> cases = {
        {"https://relay.example:9000/ws", 0, 0, "", true, "relay.example", 9000, "/ws", "wss", nullptr},
        {"quic://relay.example", 0, 1, "", false, "", 0, "", "", "conflicting protocol 'quic' in URL 'quic://relay.example'"},
        {"relay.example", 0, 2, "", true, "relay.example", 7443, "/", "quic", nullptr},
        {"relay.example", 0, 1, "", true, "relay.example", 8443, "/", "wss", nullptr},
        {"relay.example", 7000, 0, "/x", true, "relay.example", 7000, "/x", "tcp", nullptr},
        {"TCP://[::1]:7100", 0, 0, "", true, "::1", 7100, "/", "tcp", nullptr},
        {"ftp://relay.example", 0, 0, "", false, "", 0, "", "", "invalid protocol 'ftp' in URL 'ftp://relay.example'"},
        {"relay.example", 0, 5, "", false, "", 0, "", "", "invalid protocol '5'"},
        // A URL from outside (a discovered gateway document) is escaped.
        {"ftp://re\r\nlay\x1b[2J", 0, 0, "", false, "", 0, "", "",
         "invalid protocol 'ftp' in URL 'ftp://re\\x0d\\x0alay\\x1b[2J'"},
        {"w\x1b[0ms://relay.example", 0, 1, "", false, "", 0, "", "",
         "conflicting protocol 'w\\x1b[0ms' in URL 'w\\x1b[0ms://relay.example'"},
    };
    for (const Case &c : cases) {
        LogCapture capture;
        LeafEventRecorder events;
        Leaf link(&events, nullptr, "d", "n");
        // The cluster holds this one entry, so refusing it leaves nothing to connect to and
        // setCluster returns false.
        EXPECT_EQ(link.setCluster(relayCluster({plainEntry(c.host, c.port, c.protocol, c.path)})), c.accepted)
            << c.host;
        if (c.line != nullptr) {
            EXPECT_TRUE(logHas(capture, c.line)) << c.host;
        }
        if (!c.accepted) continue;
        EXPECT_EQ(link.currentZuvanpointHost(), c.wantHost);
        EXPECT_EQ(link.currentZuvanpointPort(), c.wantPort);
        EXPECT_EQ(link.currentZuvanpointPath(), c.wantPath);
        EXPECT_EQ(link.currentZuvanpointAddress(), std::string(c.host) + ":" + std::to_string(c.port));
    }
}

TEST(LeafClusterTest, TimeoutsAndCertificateSettingsAreCompletedWithWarnings) {
    LogCapture capture;
    ConfigurationObjects::Zuvanpoint entry = plainEntry("relay.example", 7443, 0);
    // The entry and the cluster default below are both 0, so the fallback has to go through two
    // steps: entry to cluster, then cluster to the built-in 10 seconds and 10000 ms.
    entry.transactionTimeoutMs = 0;
    entry.connectionTimeoutSecs = 0;
    entry.allowSelfSignedCertificate = true;
    entry.caCertificates = {"not a certificate"};
    ConfigurationObjects::ZuvanpointCluster cluster = relayCluster({entry});
    cluster.transactionTimeoutMs = 0;
    cluster.connectionTimeoutSecs = 0;
    LeafEventRecorder events;
    Leaf link(&events, nullptr, "d", "n");
    // These faults are completed or warned about; none of them makes the entry unusable.
    EXPECT_TRUE(link.setCluster(cluster));
    for (const char *line : {"invalid transactionTimeoutMs of 0, using cluster default of 0",
                             "invalid connectionTimeoutSecs cluster default is invalid - using hardcoded value of 10",
                             "allowing self-signed server certificates is a major security threat!",
                             "failed to load ca certificate(s) 'not a certificate'",
                             "no CA certificates provided - verification will fail on non self-signed certificates"}) {
        EXPECT_TRUE(logHas(capture, line)) << line;
    }
    EXPECT_TRUE(logHas(capture, "hardcoded value of 10000"));
}

TEST(LeafClusterTest, SameClusterIgnoresOrderButNotServerName) {
    // The two clusters hold the same entries in opposite order, which must still compare as equal.
    ConfigurationObjects::ZuvanpointCluster a = relayCluster({plainEntry("one", 1, 0), plainEntry("two", 2, 0)});
    ConfigurationObjects::ZuvanpointCluster b = relayCluster({plainEntry("two", 2, 0), plainEntry("one", 1, 0)});
    LeafEventRecorder events;
    Leaf link(&events, nullptr, "d", "n");
    link.setCluster(a);
    EXPECT_TRUE(link.hasSameCluster(b));
    // Entry 0 of b is "two". A different server name changes what is sent and verified in the
    // handshake, so such a cluster must count as a new one.
    b.zuvanpoints[0].sni = "relay.test";
    EXPECT_FALSE(link.hasSameCluster(b));
}

TEST(LeafHelpersTest, PausesAndFailbackIntervals) {
    // The values are random, so many draws are checked against the bounds instead of a single one.
    for (int i = 0; i < 200; ++i) {
        int32_t pause = 0;
        Leaf::addPauseJitter(pause);
        EXPECT_GE(pause, 400);
        EXPECT_LE(pause, 1499);
        // At least 400 ms is added, so 29990 would always pass 30000; each draw therefore
        // exercises the upper limit.
        pause = 29990;
        Leaf::addPauseJitter(pause);
        EXPECT_LE(pause, 30000);
        const int32_t security = Leaf::securityPauseMs();
        EXPECT_GE(security, 15000);
        EXPECT_LE(security, 44999);
    }
    int32_t untouched = 0;
    // One false flag is enough to leave the pause at 0.
    Leaf::addPauseJitterIf(true, false, untouched);
    EXPECT_EQ(untouched, 0);
    // The results fit half of the argument with a floor of 5000: 9999 halves to less than that and
    // is raised, 10000 meets it exactly, and 30000 gives 15000.
    EXPECT_EQ(Leaf::failbackIntervalMs(9999), 5000u);
    EXPECT_EQ(Leaf::failbackIntervalMs(10000), 5000u);
    EXPECT_EQ(Leaf::failbackIntervalMs(30000), 15000u);
    // The cap grows with its argument but stays within limits: 500 gives one minute and 70000
    // gives one hour.
    EXPECT_EQ(Leaf::failbackIntervalCapMs(500), 60000u);
    EXPECT_EQ(Leaf::failbackIntervalCapMs(70000), 3600000u);
}

// Feeds the bytes to an assembler in pieces of the given size; the frames
// (host-order header) and the error text of a refused header.
std::vector<std::vector<uint8_t>> assemble(const std::vector<uint8_t> &bytes, size_t piece, std::string &error) {
    RelayFrameAssembler assembler;
    std::vector<std::vector<uint8_t>> frames;
    size_t at = 0;
    while (at < bytes.size()) {
        // Three limits apply: the piece size under test, what the assembler still wants, and what
        // is left of the input. Going beyond wanted() would write past the offered space or run
        // into the next frame.
        const size_t n = std::min({piece, assembler.wanted(), bytes.size() - at});
        memcpy(assembler.space(), bytes.data() + at, n);
        at += n;
        const RelayFrameAssembler::Step step = assembler.advance(n);
        // A refused header ends the run, since without a valid length there is no telling where
        // the next frame starts.
        if (step == RelayFrameAssembler::Step::badHeader) {
            error = assembler.error();
            break;
        }
        if (step == RelayFrameAssembler::Step::frameReady) {
            // The frame is copied out before reset(), which makes the assembler's storage
            // available for the next frame.
            frames.emplace_back(assembler.frame(), assembler.frame() + assembler.frameSize());
            assembler.reset();
        }
    }
    return frames;
}

TEST(RelayFrameAssemblerTest, FramesInAnyPiecesAndHeaderFaults) {
    // The first frame has 17 bytes, a ten-byte header and seven bytes of JSON; the second is a
    // bare header. Together they make a stream of 27 bytes.
    std::vector<uint8_t> stream = RelayStandIn::pack(2, 5, "{\"a\":1}");
    const std::vector<uint8_t> empty = RelayStandIn::pack(1, 17, 0, {});
    stream.insert(stream.end(), empty.begin(), empty.end());
    // The sizes cover single bytes, pieces that straddle the header's end, exactly one header, and
    // more than the whole stream. In the last case wanted() alone keeps the two frames apart.
    for (size_t piece : {1u, 3u, 10u, 4096u}) {
        std::string error;
        const auto frames = assemble(stream, piece, error);
        ASSERT_EQ(frames.size(), 2u) << piece;
        EXPECT_EQ(ProtocolUtils::readHeader(frames[0].data()).op, 2);
        EXPECT_EQ(ProtocolUtils::readHeader(frames[0].data()).id, 5u);
        EXPECT_EQ(frames[0].size(), 17u);
        EXPECT_EQ(ProtocolUtils::readHeader(frames[1].data()).length, 0);
        EXPECT_TRUE(error.empty());
    }
    struct Fault {
        std::vector<uint8_t> bytes;
        const char *error;
    };
    std::vector<uint8_t> tooLong = RelayStandIn::pack(1, 9, 0, {});
    // Header bytes 8 and 9 hold the payload length, high byte first: 0x7C * 256 + 1 = 31745. No
    // payload follows, so the refusal has to come from the header alone.
    tooLong[8] = 0x7C;
    tooLong[9] = 0x01;  // 31745
    for (const Fault &fault : {Fault{RelayStandIn::pack(2, 9, 0, {}), "invalid protocol version"},
                               Fault{tooLong, "invalid payload size"}}) {
        std::string error;
        // The piece size of 4 splits the ten header bytes, so the fault must be found after the
        // last part has come in, and no frame may be delivered before it.
        EXPECT_TRUE(assemble(fault.bytes, 4, error).empty());
        EXPECT_EQ(error, fault.error);
    }
}

TEST(LeafDispatchTest, UnstartedLinkRoutesAnswersAndMediaByToken) {
    LogCapture capture;
    StreamRecorder stream;
    LeafEventRecorder events;
    Leaf link(&events, nullptr, "d", "n");
    link.setCluster(relayCluster({relayEntry(7443)}));
    const uint16_t token = link.registerStream(&stream, "m", "s", "", 0, "", 0, false, 0);
    ASSERT_EQ(token, 1);
    // Stands in for the receive path: the bytes go into a buffer from the link's own pool and the
    // header is turned to host order, as handleIncomingMessage expects. The lambda does not
    // release the buffer after handing it over.
    auto dispatch = [&link](const std::vector<uint8_t> &wire) {
        ReferencedBuffer *frame = link.messagePool().acquire(wire.data(), wire.size());
        ProtocolUtils::frameToHostOrder(frame->data());
        link.handleIncomingMessage(frame, false);
    };
    // The answer ties the two token spaces together: the link chose 1 for the stream, and the
    // relay names it 7 from now on in media frames.
    dispatch(RelayStandIn::pack(2, 1, "{\"clientToken\":1,\"result\":\"OK\",\"serverToken\":7}"));
    EXPECT_EQ(stream.connectedCount(), 1u);
    // 0x00 0x07 is the relay's token 7, not the link's own token 1; the two bytes are stripped
    // before the stream gets the rest.
    dispatch(RelayStandIn::pack(1, 9, 0, {0x00, 0x07, 0xAB}));
    ASSERT_EQ(stream.dataCount(), 1u);
    EXPECT_EQ(stream.received()[0].second, std::vector<uint8_t>{0xAB});
    // Token 8 belongs to no stream, so the frame is dropped with a log line and the data count
    // stays as it was.
    dispatch(RelayStandIn::pack(1, 9, 0, {0x00, 0x08, 0xAB}));
    EXPECT_TRUE(logHas(capture, "stream 8 not found"));
    // An empty payload cannot be parsed as JSON, so the handler must stop there with its log line.
    // The frame with op 23 below has no handler at all.
    dispatch(RelayStandIn::pack(1, 24, 0, {}));
    EXPECT_TRUE(logHas(capture, "handleIncoming_peerAuth_Request - cannot parse payload"));
    dispatch(RelayStandIn::pack(1, 23, 0, {}));
    EXPECT_TRUE(logHas(capture, "unsupported op 23"));
    EXPECT_TRUE(link.unregisterStream(token));
}

size_t linesHolding(LogCapture &capture, const std::string &text) {
    size_t count = 0;
    for (const RecordingLogger::Line &line : capture.lines()) {
        if (line.text.find(text) != std::string::npos) ++count;
    }
    return count;
}

TEST(LeafDispatchTest, FloodOfBadFramesWritesOneLinePerWindowWithTheCountHeldBack) {
    LogCapture capture;
    StreamRecorder stream;
    LeafEventRecorder events;
    ManualClock clock;
    // With the manual clock the whole flood below happens at one instant and thus inside one
    // window, however long the loop takes.
    Leaf link(&events, nullptr, "d", "n", nullptr, &clock);
    link.setCluster(relayCluster({relayEntry(7443)}));
    link.registerStream(&stream, "m", "s", "", 0, "", 0, false, 0);
    auto dispatch = [&link](const std::vector<uint8_t> &wire) {
        ReferencedBuffer *frame = link.messagePool().acquire(wire.data(), wire.size());
        ProtocolUtils::frameToHostOrder(frame->data());
        link.handleIncomingMessage(frame, false);
    };
    struct Case {
        std::vector<uint8_t> frame;
        const char *line;
    };
    // Each case takes a different way to a log line. The media frame carries token 0x0123, which
    // is 1 * 256 + 35 = 291. In the last one the relay's result text holds an escape character,
    // which must appear in the log as \x1b.
    const std::vector<Case> cases = {
        {RelayStandIn::pack(1, 77, 0, {}), "unsupported op 77"},
        {RelayStandIn::pack(1, 9, 0, {0x01, 0x23, 0x55}), "stream 291 not found"},
        {RelayStandIn::pack(2, 0, "not json"), "handleIncoming_registerStream_Response - cannot parse payload"},
        {RelayStandIn::pack(11, 0, "{"), "handleIncoming_roundtrip_Response - cannot parse payload"},
        {RelayStandIn::pack(24, 0, "{\"material\":\"\"}"), "handleIncoming_peerAuth_Request - no material found"},
        {RelayStandIn::pack(2, 0, "{\"result\":\"No\\u001b[2J\",\"clientToken\":5}"),
         "handleIncoming_registerStream_Response - No\\x1b[2J for token 5"},
    };
    for (const Case &c : cases) {
        // Of a thousand equal frames the first writes its line and 999 are held back, the number
        // that must turn up in the next window.
        for (int i = 0; i < 1000; ++i) dispatch(c.frame);
        EXPECT_EQ(linesHolding(capture, c.line), 1u) << c.line;
    }
    clock.advanceMs(RepeatedLineThrottle::kDefaultWindowMs);
    // The first case's next line is written with its count; the others have
    // gone quiet, so that same call writes their line with the count again
    // (a flood at one instant has no held-back line formatted).
    for (const Case &c : cases) {
        dispatch(c.frame);
        const char *count = " (999 more held back)";
        EXPECT_TRUE(logHas(capture, std::string(c.line) + count)) << c.line;
    }
    // None of the bad frames may reach the registered stream, including the media frame with the
    // unknown token.
    EXPECT_EQ(stream.dataCount(), 0u);
}

TEST(LeafPoolTest, UdpReceivePoolStopsAtTheLinkLimits) {
    LeafEventRecorder events;
    Leaf link(&events, nullptr, "d", "n");
    link.setBufferPoolLimits(4, 2);
    const uint8_t datagram[12] = {1};
    std::vector<ReferencedBuffer *> held;
    for (int i = 0; i < 3; ++i) {
        // Returns nullptr once the limit is reached, here at the third buffer, so a receiver under
        // load gets a refusal in place of unbounded memory.
        held.push_back(link.onPacketReceiverAllocateReferencedBuffer(0, datagram, sizeof(datagram)));
    }
    EXPECT_NE(held[0], nullptr);
    EXPECT_NE(held[1], nullptr);
    EXPECT_EQ(held[2], nullptr);
    // The refused slot is null and must be skipped. Each of the others is released once, which
    // gives its place back to the pool.
    for (ReferencedBuffer *buffer : held) {
        if (buffer != nullptr) buffer->release();
    }
    // Released buffers make room again.
    ReferencedBuffer *again = link.onPacketReceiverAllocateReferencedBuffer(0, datagram, sizeof(datagram));
    ASSERT_NE(again, nullptr);
    again->release();
}

TEST(TcpSslSocketWriterTest, StoppedWriterRefusesFramesWithoutKeepingThem) {
    BufferPool pool;
    TcpSslSocketWriter writer;
    EXPECT_TRUE(writer.isEmpty());
    ReferencedBuffer *buffer = pool.acquire(nullptr, 10);
    // The writer was not started, so it must refuse the frame. A count of still 1 shows that it
    // kept no reference, and the buffer remains the test's to release.
    writer.enqueue(buffer);
    EXPECT_EQ(buffer->getRefCount(), 1);
    EXPECT_TRUE(writer.isEmpty());
    // Stopping a writer that was not started must return normally and must not touch the buffer it
    // turned down.
    writer.stop();
    buffer->release();
    // The test's release was the last one, so the pool must report no active buffer; a reference
    // kept by the writer would show up here.
    EXPECT_NE(pool.statsText().find("ACT:0"), std::string::npos) << pool.statsText();
}

}  // namespace
