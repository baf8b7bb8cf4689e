// The relay link against the relay stand-in on 127.0.0.1: the frames of a
// new connection, stream registration answers, media both ways, round trips,
// transaction time-outs, connection loss, bad input and the reasons of
// failed attempts.

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/async_address_resolver.h"
#include "media/buffer_pool.h"
#include "media/referenced_buffer.h"
#include "platform/regular_file.h"
#include "relay/leaf.h"
#include "relay/message_header.h"
#include "shared/crypto_setup.h"
#include "support/descriptors_used_up.h"
#include "support/leaf_recorders.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/relay_stand_in.h"
#include "support/relay_stand_in_quic.h"
#include "support/scoped_env.h"

namespace {

// Stops at whichever comes first, `count` or the end of `bytes`, so a frame that is too short
// gives a shorter text and a failed comparison, not a read past the end. Bytes {0x01, 0x96} become
// "01 96", and empty input gives an empty string.
std::string hex(const std::vector<uint8_t> &bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count && i < bytes.size(); ++i) {
        if (!text.empty()) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// A link with its recorders, over a cluster of the given entries.
struct LinkUnderTest {
    // The cluster is set here but the link is not started, so a test can register streams first
    // and have them go out with the first connection. `clock` and `online` are handed on as raw
    // pointers and must outlive this object.
    explicit LinkUnderTest(std::vector<ConfigurationObjects::Zuvanpoint> entries, int32_t rolloverSecs = 10,
                           IMonotonicClock *clock = nullptr, const std::atomic<bool> *online = nullptr)
        : link(&events, nullptr, "{device}", "node-1", online, clock) {
        link.setCluster(relayCluster(std::move(entries), rolloverSecs));
    }
    // Returns the local token: 1 for the first stream of a link, 2 for the next, and 0 when the
    // mission and stream pair is already registered. The recorder is passed by pointer, which is
    // why the tests declare their recorders before the link.
    uint16_t addStream(StreamRecorder &stream, const std::string &streamId = "group-1",
                       const std::string &missionId = "mission-1") {
        return link.registerStream(&stream, missionId, streamId, "", 0, "", 0, false, 0);
    }
    // `token` is the local one from addStream; the link puts the relay's own token on the wire.
    // The reference taken by acquire is given back here, after the send call has returned.
    void sendMedia(uint16_t token, const std::vector<uint8_t> &bytes) {
        ReferencedBuffer *buffer = pool.acquire(bytes.data(), bytes.size());
        link.sendStreamBlob(token, buffer, false);
        buffer->release();
    }

    // Declaration order matters: members are destroyed in reverse, so `link` goes first, while the
    // recorder it reports to and the pool its media came from still exist.
    LeafEventRecorder events;
    BufferPool pool;
    Leaf link;
};

// The capture is a fixture member, so it exists before the test body creates a link and is
// destroyed after the body's links are gone. It collects the lines of a whole test, including
// those of several links.
class LeafConnectionTest : public ::testing::Test {
protected:
    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    LogCapture capture;
};

TEST_F(LeafConnectionTest, NewConnectionSendsHelloThenOneRegistrationPerStreamAndCarriesMedia) {
    StreamRecorder first;
    StreamRecorder second;
    StreamRecorder peer;
    RelayStandIn relay(certificates.server);
    LinkUnderTest a({relayEntry(relay.port())});
    // Registering before start means that both registrations are waiting when the connection
    // opens, which fixes the frame order checked below: hello, group-1, group-2.
    EXPECT_EQ(a.addStream(first, "group-1"), 1);
    EXPECT_EQ(a.addStream(second, "group-2"), 2);
    a.link.start();
    ASSERT_TRUE(waitUntil([&] { return first.connectedCount() == 1 && second.connectedCount() == 1; }));
    ASSERT_TRUE(a.events.waitFor("connected"));

    const std::vector<RelayStandIn::Frame> frames = relay.frames();
    // Guards the fixed indexes 0 to 2 used below; the relay may have recorded more frames than
    // these.
    ASSERT_GE(frames.size(), 3u);
    const std::vector<uint8_t> hello = frames[0].wire();
    // The fourth byte, 0x13, is op 19, the hello. The last two bytes are the payload size: 0x0096
    // is 150, the length of the JSON text compared next, which starts at offset 10, right behind
    // the header.
    EXPECT_EQ(hex(hello, 10), "01 00 00 13 00 00 00 00 00 96");
    EXPECT_EQ(std::string(hello.begin() + 10, hello.end()),
              "{\"capabilities\":[\"udpStreaming\",\"sharedKeyAes256FullIv\",\"sharedKeyAes256IdxIv\","
              "\"sharedKeyChaCha20FullIv\",\"sharedKeyChaCha20IdxIv\",\"noMessageSigning\"]}");
    // One index serves three numberings that run in step on a fresh link: the transaction id, the
    // client token and the number in the stream name. The hello carries id 0, so the first
    // registration has id 1.
    for (size_t i = 1; i <= 2; ++i) {
        EXPECT_EQ(frames[i].op, 1);
        EXPECT_EQ(frames[i].id, i);
        const nlohmann::json request = frames[i].json();
        EXPECT_EQ(request["clientToken"], i);
        EXPECT_EQ(request["streamId"], "group-" + std::to_string(i));
        EXPECT_EQ(request["leafId"], a.link.linkId());
        EXPECT_EQ(request["deviceId"], "{device}");
        EXPECT_EQ(request["nodeId"], "node-1");
    }

    // A second link on the same stream id receives what the first sends.
    LinkUnderTest b({relayEntry(relay.port())});
    b.addStream(peer, "group-1");
    b.link.start();
    // The peer must be confirmed before the media is sent, because the relay can pass a packet on
    // only to streams it already knows.
    ASSERT_TRUE(waitUntil([&] { return peer.connectedCount() == 1; }));
    const std::vector<uint8_t> rtp = {0x80, 0x08, 0x00, 0x01, 0xAA, 0xBB};
    a.sendMedia(1, rtp);
    ASSERT_TRUE(waitUntil([&] { return peer.dataCount() == 1; }));
    EXPECT_EQ(peer.received()[0].second, rtp);
    const std::vector<RelayStandIn::Frame> media = relay.framesWithOp(9);
    ASSERT_EQ(media.size(), 1u);
    // Op 9 with a payload of 8 bytes: the two-byte server token 0x0007, then the 6 bytes of `rtp`.
    // The test sent with local token 1, so the 7 shows that the link swapped in the token the
    // relay gave to group-1.
    EXPECT_EQ(hex(media[0].wire(), 12), "01 00 00 09 00 00 00 00 00 08 00 07");
    EXPECT_TRUE(waitForLog(capture, "stream download from zp using TCP (multiplexed forwardStreamMessage)"));
    a.link.stop();
    b.link.stop();
    // Reason 3 is reported for a local stop as well as for a connection closed by the relay, as
    // the server-closing test shows.
    EXPECT_TRUE(a.events.waitForReason("disconnected", 3));
}

TEST_F(LeafConnectionTest, RefusedRegistrationsReportTheirReasonAndCarryNoMedia) {
        // One recorder serves both cases and keeps its history. The waits stay meaningful because
        // the two cases expect different reasons, and the final count of zero connections covers
        // both rounds.
        StreamRecorder stream;
    struct Case {
        RelayStandIn::RegisterAnswer answer;
        int32_t reason;
    };
    for (const Case &c : {Case{RelayStandIn::RegisterAnswer::notAllowed, IStreamNotifications::drNotAllowed},
                          Case{RelayStandIn::RegisterAnswer::otherText, IStreamNotifications::drGeneralDenial}}) {
        RelayStandIn relay(certificates.server);
        relay.setRegisterAnswer(c.answer, "Busy");
        LinkUnderTest a({relayEntry(relay.port())});
        const uint16_t token = a.addStream(stream);
        a.link.start();
        ASSERT_TRUE(waitUntil([&] { return stream.hasReason(c.reason); })) << c.reason;
        // The token is still a valid number to the caller after the refusal, so this checks that
        // the link itself holds back media for a stream the relay did not accept.
        a.sendMedia(token, {1, 2, 3});
        a.link.stop();
        EXPECT_EQ(stream.connectedCount(), 0u);
        EXPECT_TRUE(relay.framesWithOp(9).empty());
        // Refused once, not asked again on the same connection.
        EXPECT_EQ(relay.framesWithOp(1).size(), 1u);
    }
}

// The relay first stays silent, which keeps the stream unconfirmed while it is removed; then it
// answers, so that a confirmed stream can be removed on the same link for comparison.
TEST_F(LeafConnectionTest, SameMissionAndStreamTwiceIsRefusedAndUnconfirmedStreamLeavesWithoutUnregistration) {
    StreamRecorder stream;
    StreamRecorder again;
    StreamRecorder confirmed;
    RelayStandIn relay(certificates.server);
    relay.setRegisterAnswer(RelayStandIn::RegisterAnswer::never);
    LinkUnderTest a({relayEntry(relay.port())});
    const uint16_t token = a.addStream(stream);
    // Same mission and stream id as the line before, but another recorder: the pair of ids decides
    // what counts as a duplicate, not the object. The refusal uses up no token, so the next
    // accepted stream gets 2.
    EXPECT_EQ(a.addStream(again), 0);
    EXPECT_TRUE(logHas(capture, "stream already registered"));
    a.link.start();
    // Waiting for the registration to reach the relay puts the stream in the state under test:
    // asked for, but not answered.
    ASSERT_TRUE(waitUntil([&] { return relay.framesWithOp(1).size() == 1; }));
    EXPECT_TRUE(a.link.unregisterStream(token));
    // The stream is told that it was unregistered even though the relay never confirmed it.
    EXPECT_TRUE(stream.hasReason(IStreamNotifications::drUnregistered));

    // A confirmed stream does send its unregistration.
    relay.setRegisterAnswer(RelayStandIn::RegisterAnswer::ok);
    a.addStream(confirmed, "group-9");
    ASSERT_TRUE(waitUntil([&] { return confirmed.connectedCount() == 1; }));
    // Token 2 belongs to group-9, the second stream this link accepted.
    a.link.unregisterStream(2);
    // The count covers the whole test, so the single op 3 frame must be the confirmed stream's;
    // one from the earlier removal would make it two.
    ASSERT_TRUE(waitUntil([&] { return relay.framesWithOp(3).size() == 1; }));
    // The token of the stream's last confirmation: the first one handed out
    // (7), or a later one when a slow run made the link reconnect and
    // register again.
    const int serverToken = relay.framesWithOp(3)[0].json()["serverToken"];
    EXPECT_GE(serverToken, 7);
    // Each registration frame can yield at most one token, and tokens start at 7, so the frame
    // count bounds the range. Without a reconnect there are two such frames, the unanswered one
    // and group-9's, which allows 7 or 8 and rejects 9.
    EXPECT_LT(serverToken, 7 + static_cast<int>(relay.framesWithOp(1).size()));
    a.link.stop();
}

TEST_F(LeafConnectionTest, RoundTripReportsTimeRatingAndServerProcessing) {
    RelayStandIn relay(certificates.server);
    // The relay holds its answer for 30 ms, so the measured time cannot be shorter. The processing
    // time is checked against 25 ms, which leaves 5 ms for timer granularity and rounding.
    relay.setRoundtripDelayMs(30);
    LinkUnderTest a({relayEntry(relay.port())});
    ASSERT_TRUE(a.link.start());
    // A running link is left as it is, and says so.
    EXPECT_TRUE(a.link.start());
    ASSERT_TRUE(a.events.waitFor("connected"));
    a.link.sendRoundtripRequest();
    ASSERT_TRUE(a.events.waitFor("roundtrip"));
    nlohmann::json report = a.events.named("roundtrip")[0].detail;
    const uint32_t rtMs = report["rtMs"];
    EXPECT_GE(rtMs, 30u);
    // The measured time varies between runs, so the rating is compared with the function's result
    // for that same time; the fixed values are checked in the rating table test.
    EXPECT_EQ(report["rating"], Leaf::roundtripRating(rtMs));
    EXPECT_GE(report["serverProcessingMs"].get<double>(), 25.0);
    EXPECT_EQ(report["internalId"], a.link.linkId());
    EXPECT_EQ(report["protocol"], "tcp");

    relay.setRoundtripDelayMs(0);
    // Without the relay's own times the link cannot tell processing from travel time, and it
    // reports -1 instead of 0, which could be read as a measured value.
    relay.setRoundtripServerTimes(false);
    a.link.sendRoundtripRequest();
    // The recorder keeps the first report, so the second has to be awaited by count; waitFor on
    // the name alone would be satisfied by the earlier one.
    ASSERT_TRUE(waitUntil([&] { return a.events.count("roundtrip") == 2; }));
    EXPECT_EQ(a.events.named("roundtrip")[1].detail["serverProcessingMs"], -1);
    a.link.stop();
}

// A CA file that cannot be read when the cluster is set (no descriptor free)
// is no judgement of the file: each connection reads it again, so the link
// verifies the relay once it can be read.
TEST_F(LeafConnectionTest, ACaFileUnreadWhenTheClusterIsSetIsReadForEachConnection) {
    ScopedTempDir dir;
    const std::string caPath = dir.file("ca.pem");
    ASSERT_TRUE(writeTextFile(caPath, certificates.ca.certificatePem()));
    RelayStandIn relay(certificates.server);
    ConfigurationObjects::Zuvanpoint entry = relayEntry(relay.port());
    entry.caCertificates = {"@file://" + caPath};
    LinkUnderTest a({entry});
    // Set once with the file read, so that the set-up's lines have been
    // written once before (the sanitizer's first look at a type opens a
    // pipe); nothing is checked while no descriptor is free.
    bool used = false;
    bool set = false;
    {
        // The descriptors are held only inside this block. Results are stored in the two flags and
        // asserted after it, when descriptors are free again for whatever a check or its message
        // needs.
        DescriptorsUsedUp descriptors;
        used = descriptors.made();
        // This replaces the cluster set by the constructor, whose CA file had been readable, so
        // the later connection cannot be relying on that first read.
        if (used) set = a.link.setCluster(relayCluster({entry}));
    }
    ASSERT_TRUE(used);
    ASSERT_TRUE(set);
    // The line must carry the platform's reason for EMFILE, which shows that the failure came from
    // the lack of descriptors and not from a missing or malformed file.
    EXPECT_TRUE(logHas(capture, "cannot read ca certificate(s) '@file://" + caPath + "' (" +
                                    platformFileErrorReason(EMFILE) + "): read again for each connection"));
    EXPECT_FALSE(logHas(capture, "no CA certificates provided"));
    a.link.start();
    EXPECT_TRUE(a.events.waitFor("connected"));
}

TEST(LeafRatingTest, RoundTripRatingTable) {
    // Neighbouring inputs pin some edges exactly: the rating falls from 100 to 90 between 1 and 2
    // ms, from 90 to 80 between 4 and 5, from 40 to 30 between 29 and 30, and from 5 to 1 between
    // 99 and 100. The other rows only show that it has fallen by then. From 100 ms on it stays at
    // 1 and does not reach 0.
    const std::vector<std::pair<uint32_t, uint32_t>> table = {
        {0, 100}, {1, 100}, {2, 90},  {4, 90},  {5, 80},  {12, 70}, {19, 60}, {24, 50},
        {29, 40}, {30, 30}, {49, 20}, {74, 10}, {99, 5},  {100, 1}, {5000, 1}};
    for (const auto &row : table) EXPECT_EQ(Leaf::roundtripRating(row.first), row.second) << row.first;
}

TEST_F(LeafConnectionTest, UnansweredTransactionDropsTheConnectionAndTheNextOneRegistersAgain) {
    StreamRecorder stream;
    RelayStandIn relay(certificates.server);
    relay.setRegisterAnswer(RelayStandIn::RegisterAnswer::never);
    LinkUnderTest a({relayEntry(relay.port(), 2, 500)});
    a.addStream(stream);
    a.link.start();
    ASSERT_TRUE(waitUntil([&] { return relay.framesWithOp(1).size() == 1; }));
    EXPECT_EQ(relay.framesWithOp(1)[0].id, 1u);
    // The engine's housekeeping sweeps the transactions.
    ASSERT_TRUE(waitUntil([&] {
        a.link.performHouseKeeping();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return logHas(capture, "transaction timeout on txn 1, dropping connection");
    }));
    // Two hellos and two registrations mean that a second connection was opened and the stream was
    // registered again without the test asking for it. The relay still does not answer, so this
    // wait leaves out the housekeeping calls, which could time out the second transaction too.
    ASSERT_TRUE(waitUntil([&] { return relay.framesWithOp(19).size() == 2 && relay.framesWithOp(1).size() == 2; }))
        << relay.frames().size();
    // Transaction ids run on across connections and do not restart at 1, so an id from the lost
    // connection is not used again on the new one.
    EXPECT_EQ(relay.framesWithOp(1)[1].id, 2u);
    EXPECT_EQ(relay.acceptedCount(), 2);
    EXPECT_TRUE(stream.hasReason(IStreamNotifications::drConnectionLost));
    a.link.stop();
}

TEST_F(LeafConnectionTest, ServerClosingEndsEveryStreamAndTheLinkReconnects) {
    StreamRecorder first;
    StreamRecorder second;
    RelayStandIn relay(certificates.server);
    LinkUnderTest a({relayEntry(relay.port())});
    a.addStream(first, "group-1");
    a.addStream(second, "group-2");
    a.link.start();
    ASSERT_TRUE(waitUntil([&] { return first.connectedCount() == 1 && second.connectedCount() == 1; }));
    // Has to come before closeAll: the link may reconnect at once, and clearing afterwards could
    // wipe the new hello. With this order frames[0] is the first frame of the new connection.
    relay.clearFrames();
    relay.closeAll();
    ASSERT_TRUE(waitUntil([&] {
        return first.hasReason(IStreamNotifications::drConnectionLost) &&
               second.hasReason(IStreamNotifications::drConnectionLost);
    }));
    EXPECT_TRUE(a.events.waitForReason("disconnected", 3));
    // The limit is set explicitly to 5 seconds, as the link has to notice the loss, reconnect and
    // send both registrations in that time.
    ASSERT_TRUE(waitUntil([&] { return relay.framesWithOp(1).size() == 2; }, std::chrono::seconds(5)));
    const std::vector<RelayStandIn::Frame> frames = relay.frames();
    EXPECT_EQ(frames[0].op, 19);
    // The recorders count over the whole test, so 2 means that each stream was confirmed once per
    // connection.
    EXPECT_TRUE(waitUntil([&] { return first.connectedCount() == 2 && second.connectedCount() == 2; }));
    a.link.stop();
}

TEST_F(LeafConnectionTest, BadInputIsLoggedAndDroppedWhileTheConnectionStays) {
    StreamRecorder stream;
    RelayStandIn relay(certificates.server);
    LinkUnderTest a({relayEntry(relay.port())});
    a.addStream(stream);
    a.link.start();
    ASSERT_TRUE(waitUntil([&] { return stream.connectedCount() == 1; }));
    // A frame to send as it is, and a part of the log line that the link must write on dropping
    // it.
    struct Case {
        std::vector<uint8_t> frame;
        const char *line;
    };
    // The short form of pack takes op, id and text; the long form puts the protocol version first
    // and takes raw bytes. In the long rows, op 9 is media: 0x01 0x23 is token 0x0123, or 291,
    // which no stream has, followed by one media byte. The last row has one byte where a token
    // needs two.
    const std::vector<Case> cases = {
        {RelayStandIn::pack(2, 0, "not json"), "handleIncoming_registerStream_Response - cannot parse payload"},
        {RelayStandIn::pack(4, 0, "{"), "handleIncoming_unregisterStream_Response - cannot parse payload"},
        {RelayStandIn::pack(11, 0, ""), "handleIncoming_roundtrip_Response - cannot parse payload"},
        {RelayStandIn::pack(77, 0, "{}"), "unsupported op 77"},
        {RelayStandIn::pack(16, 0, "{}"), "handleIncoming_serverMediaStreamingInfo - ignoring because UDP streaming is disabled"},
        {RelayStandIn::pack(24, 0, "{"), "handleIncoming_peerAuth_Request - cannot parse payload"},
        {RelayStandIn::pack(1, 9, 0, {0x01, 0x23, 0x55}), "stream 291 not found"},
        {RelayStandIn::pack(1, 9, 0, {0x07}), "carries no token"},
    };
    for (const Case &c : cases) {
        // All the frames go over the same connection, so each later case also shows that the link
        // went on reading after the bad frame before it.
        relay.sendRaw(c.frame);
        EXPECT_TRUE(waitForLog(capture, c.line)) << c.line;
    }
    EXPECT_EQ(stream.dataCount(), 0u);
    // A dropped and reopened connection would also end up connected, so the accept count is what
    // proves that the first one survived.
    EXPECT_EQ(relay.acceptedCount(), 1);
    EXPECT_TRUE(a.link.isConnected());
    a.link.stop();
}

TEST_F(LeafConnectionTest, FramesThatFindNoBufferWriteOneLineAndTheConnectionStays) {
    RelayStandIn relay(certificates.server);
    // With a manual clock no time passes for the link on its own during the flood, so the number
    // of lines does not depend on how fast the machine handles 500 frames.
    ManualClock clock;
    LinkUnderTest a({relayEntry(relay.port())}, 10, &clock);
    a.link.start();
    ASSERT_TRUE(a.events.waitFor("connected"));
    // The hello has to be out before the pool is drained, so that the shortage affects only the
    // incoming frames.
    ASSERT_TRUE(waitUntil([&] { return !relay.framesWithOp(19).empty(); }));
    // The test holds every buffer the message pool may hand out.
    a.link.setBufferPoolLimits(0, 8);
    std::vector<ReferencedBuffer *> held;
    while (ReferencedBuffer *buffer = a.link.messagePool().acquire(nullptr, 10)) held.push_back(buffer);
    std::vector<uint8_t> flood;
    for (int i = 0; i < 500; ++i) {
        // Each frame is a bare header with an empty payload, and they are joined into a single
        // send, so the reader meets them as one burst.
        const std::vector<uint8_t> frame = RelayStandIn::pack(1, 77, 0, {});
        flood.insert(flood.end(), frame.begin(), frame.end());
    }
    relay.sendRaw(flood);
    ASSERT_TRUE(waitForLog(capture, "failed to allocate buffer for incoming message"));
    // A hello behind the flood, once buffers are back without a limit,
    // shows the reader went through all of it.
    for (ReferencedBuffer *buffer : held) buffer->release();
    a.link.setBufferPoolLimits(0, 0);
    relay.sendRaw(RelayStandIn::pack(1, 19, 0, {}));
    ASSERT_TRUE(waitForLog(capture, "handleIncoming_hello"));
    size_t allocationLines = 0;
    for (const RecordingLogger::Line &line : capture.lines()) {
        if (line.text.find("failed to allocate buffer for incoming message") != std::string::npos) ++allocationLines;
    }
    // Exactly one line for 500 failed frames: the shortage is reported, but does not fill the log.
    EXPECT_EQ(allocationLines, 1u);
    EXPECT_TRUE(a.link.isConnected());
    EXPECT_EQ(relay.acceptedCount(), 1);
    a.link.stop();
}

TEST_F(LeafConnectionTest, BadHeaderPausesForTheLoggedTimeAndOnlineCutsThePauseShort) {
    RelayStandIn relay(certificates.server);
    LinkUnderTest a({relayEntry(relay.port())});
    a.link.start();
    ASSERT_TRUE(a.events.waitFor("connected"));
    // The first argument is the protocol version. The other tests' valid frames use 1, so 2 makes
    // the header invalid although op 19 is known.
    relay.sendRaw(RelayStandIn::pack(2, 19, 0, {}));
    const std::string prefix = "invalid protocol version - pausing for ";
    ASSERT_TRUE(waitForLog(capture, prefix));
    const std::string line = logLineContaining(capture, prefix);
    // stol stops at the first character that is not a digit, so the rest of the line needs no
    // trimming: "20000 milliseconds for ..." gives 20000.
    const long pause = std::stol(line.substr(line.find(prefix) + prefix.size()));
    EXPECT_GE(pause, 15000);
    EXPECT_LE(pause, 44999);
    EXPECT_NE(line.find(" milliseconds for tcp://127.0.0.1:" + std::to_string(relay.port())), std::string::npos);
    ASSERT_TRUE(a.events.waitForReason("pausing", 2));
    // The event must carry the very number that was logged, so a listener and a reader of the log
    // see the same pause.
    EXPECT_EQ(a.events.named("pausing")[0].detail["msToNextConnectionAttempt"], pause);

    // Without this call the link would stay paused for at least 15 seconds. The second "connected"
    // event shows that the notice ended the pause and led to a new connection.
    a.link.onNetworkConnectivityChanged(true);
    EXPECT_TRUE(waitForLog(capture, "reconnect pause was short-circuited likely because network was restablished"));
    EXPECT_TRUE(waitUntil([&] { return a.events.count("connected") == 2; }));
    a.link.stop();
}

TEST_F(LeafConnectionTest, OfflineNetworkPausesWithReasonOne) {
    RelayStandIn relay(certificates.server);
    // The link gets a pointer to this flag, not a copy of its value, so the flag is declared
    // before the link and changing it later is visible to the link.
    std::atomic<bool> online{false};
    LinkUnderTest a({relayEntry(relay.port())}, 10, nullptr, &online);
    a.link.start();
    ASSERT_TRUE(a.events.waitForReason("pausing", 1));
    // Zero, unlike the 15 to 45 seconds after a bad header: being offline sets no fixed waiting
    // time.
    EXPECT_EQ(a.events.named("pausing")[0].detail["msToNextConnectionAttempt"], 0);
    EXPECT_EQ(relay.acceptedCount(), 0);
    // Only the flag changes and onNetworkConnectivityChanged is not called, so the link has to
    // notice the new value by itself.
    online.store(true);
    EXPECT_TRUE(a.events.waitFor("connected"));
    a.link.stop();
}

TEST_F(LeafConnectionTest, FailedAttemptsReportTheirReasons) {
    // A closed port: the refused connect.
    RelayStandIn relay(certificates.server);
    const uint16_t closedPort = [] {
        RelayStandIn gone(RelayTestCertificates::get().server);
        return gone.port();
    }();
    {
        LinkUnderTest a({relayEntry(closedPort)});
        a.link.start();
        EXPECT_TRUE(a.events.waitForReason("disconnected", 6));
        EXPECT_TRUE(waitForLog(capture, "socket exception to tcp://127.0.0.1:" + std::to_string(closedPort) +
                                            ": Connection refused"));
        a.link.stop();
    }
    // Rollover from the closed server to the next one (the clock only moves
    // through the link's own pauses).
    {
        ManualClock clock;
        // The closed server comes first in the cluster, so a connection is possible only after the
        // link has given up on it and moved to the second entry, which the port check confirms.
        LinkUnderTest a({relayEntry(closedPort), relayEntry(relay.port())}, 1, &clock);
        a.link.start();
        EXPECT_TRUE(a.events.waitFor("connected"));
        EXPECT_EQ(a.link.currentZuvanpointPort(), relay.port());
        a.link.stop();
    }
}

TEST_F(LeafConnectionTest, UnavailableCarriersPauseAsSecurityErrorsAndNeverConnect) {
    struct Case {
        ConfigurationObjects::Zuvanpoint::Protocol protocol;
        const char *line;
    };
    // QUIC is unavailable in FIPS mode only.
    for (const Case &c : {Case{ConfigurationObjects::Zuvanpoint::zppQuic, "QUIC is not available in this OpenSSL build"}}) {
        // The relay is built with its QUIC listener before FIPS mode is forced on, so it is
        // listening while the link decides not to try.
        RelayStandIn relay(certificates.server, QuicListenerOptions());
        Crypto::testing::forceFipsActive(true);
        ConfigurationObjects::Zuvanpoint entry = relayEntry(relay.port());
        entry.protocol = c.protocol;
        LinkUnderTest a({entry});
        a.link.start();
        ASSERT_TRUE(a.events.waitForReason("pausing", 2));
        const int pause = a.events.named("pausing")[0].detail["msToNextConnectionAttempt"];
        // The same reason code and the same range of pauses as for an invalid protocol version in
        // the bad-header test.
        EXPECT_GE(pause, 15000);
        EXPECT_LE(pause, 44999);
        EXPECT_TRUE(logHas(capture, c.line));
        a.link.stop();
        Crypto::testing::forceFipsActive(false);
        // An attempt would have sent its first UDP datagram there.
        EXPECT_EQ(relay.quic().datagramsReceived(), 0);
    }
}

TEST_F(LeafConnectionTest, StopWhileStoppedAndLinkWithoutServersStayIdle) {
    LeafEventRecorder events;
    Leaf link(&events, nullptr, "d", "n");
    link.stop();
    EXPECT_TRUE(logHas(capture, "stopping..."));
    EXPECT_TRUE(logHas(capture, "stopped"));
    // An empty cluster is refused, and start then returns false as well, since it has no server to
    // go to.
    EXPECT_FALSE(link.setCluster(ConfigurationObjects::ZuvanpointCluster()));
    EXPECT_FALSE(link.start());
    EXPECT_TRUE(logHas(capture, "no usable zuvanpoint - not starting"));
    link.stop();
    // Stopping a link that never ran and failing to start one are told through the log and return
    // values alone; the event listener hears nothing.
    EXPECT_TRUE(events.events().empty());
}

// A relay host and server name from outside (a discovered gateway document)
// holding a line break, a terminal escape and DEL. The host resolves, without
// asking DNS, to the stand-in on 127.0.0.1, whose certificate does not name
// it; its twin does not resolve at all.
constexpr char kHostileHost[] = "relay\r\n\x1b[2J\x7f" "x.example";
// The form expected in the log: each control character becomes a backslash, an x and two lowercase
// hex digits, so a carriage return turns into \x0d. Printable characters, such as the "[2J" behind
// the escape, stay as they are.
constexpr char kHostileHostEscaped[] = "relay\\x0d\\x0a\\x1b[2J\\x7f" "x.example";
constexpr char kGoneHost[] = "gone\r\n\x1b[2J\x7f" "x.example";
constexpr char kGoneHostEscaped[] = "gone\\x0d\\x0a\\x1b[2J\\x7f" "x.example";

// Stands in for getaddrinfo and follows its contract: an error code for unknown names, or 0 with a
// list the caller must free. The port is left at 0 here, so the one to connect to has to come from
// the cluster entry.
int lookupHostileHost(const char *name, const char *, const addrinfo *, addrinfo **result) {
    if (std::string(name) != kHostileHost) return EAI_NONAME;
    auto *address = new sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The braces zero the remaining fields, so ai_next is null and the list ends after this one
    // entry.
    auto *info = new addrinfo{};
    info->ai_family = AF_INET;
    info->ai_addr = reinterpret_cast<sockaddr *>(address);
    info->ai_addrlen = sizeof(*address);
    *result = info;
    return 0;
}

// The counterpart of lookupHostileHost: it deletes both objects through the types they were
// created with. The two functions are installed as a pair because the system's freeaddrinfo must
// not be given memory made with new.
void freeHostileHost(addrinfo *info) {
    delete reinterpret_cast<sockaddr_in *>(info->ai_addr);
    delete info;
}

TEST_F(LeafConnectionTest, HostAndServerNameFromOutsideAreEscapedInEveryLine) {
    struct LookupScope {
        LookupScope() { AsyncAddressResolver::setLookupForTesting(lookupHostileHost, freeHostileHost); }
        ~LookupScope() {
            // A lookup may still be running after its link has stopped. The wait lets it finish
            // with the functions it started with before the defaults come back.
            waitUntil([] { return AsyncAddressResolver::activeLookups() == 0; });
            AsyncAddressResolver::setLookupForTesting(nullptr, nullptr);
        }
    } lookup;
    struct Case {
        ConfigurationObjects::Zuvanpoint::Protocol protocol;
        const char *host;
        std::string line;  // of the failed attempt, ":<port>" follows
    };
    using Zuvanpoint = ConfigurationObjects::Zuvanpoint;
    const std::string escaped = kHostileHostEscaped;
    const std::vector<Case> cases = {
        {Zuvanpoint::zppTls, kGoneHost, std::string("cannot find a suitable address for '") + kGoneHostEscaped + "'"},
        {Zuvanpoint::zppTls, kHostileHost, "SSL_connect() failed for tcp://" + escaped},
        {Zuvanpoint::zppWebSocket, kHostileHost, "SSL_connect() failed for wss://" + escaped},
        {Zuvanpoint::zppQuic, kHostileHost, "QUIC SSL_connect() failed for quic://" + escaped},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::unique_ptr<RelayStandIn> relay = c.protocol == Zuvanpoint::zppQuic
                                                  ? std::make_unique<RelayStandIn>(certificates.server,
                                                                                   QuicListenerOptions())
                                                  : std::make_unique<RelayStandIn>(certificates.server);
        ConfigurationObjects::Zuvanpoint entry = relayEntry(relay->port());
        entry.protocol = c.protocol;
        entry.host.address = c.host;
        entry.sni = "sni\x1b[2J";
        LinkUnderTest a({entry});
        a.link.start();
        // Compares pointers, not text. This works because the cases store the addresses of the
        // constants; a host given as a separate literal with the same characters would not match.
        const bool resolved = c.host == kHostileHost;
        EXPECT_TRUE(waitForLog(capture, resolved ? c.line + ":" + std::to_string(relay->port()) : c.line));
        a.link.stop();
        EXPECT_TRUE(logHas(capture, "SNI='sni\\x1b[2J'"));
    }
    // Goes through everything captured over all four cases, not just the expected lines, so a raw
    // control character in an unrelated message fails the test too.
    for (const RecordingLogger::Line &line : capture.lines()) {
        EXPECT_EQ(line.text.find_first_of("\r\x1b\x7f"), std::string::npos) << line.tag << ": " << line.text;
    }
}

}  // namespace
