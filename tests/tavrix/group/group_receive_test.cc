#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/transformer.h"
#include "support/group_receive_fixture.h"
#include "support/test_gate.h"
#include "support/wait_until.h"
#include "foundation/repeated_line_throttle.h"

namespace {

std::vector<uint8_t> bytesOf(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The datagram as the group's own encryptor would send it.
std::vector<uint8_t> encrypted(Group *group, const std::vector<uint8_t> &clear) {
    std::vector<uint8_t> out(clear.size() + 64);
    size_t length = 0;
    EXPECT_NE(group->encryptor(), nullptr);
    if (group->encryptor() == nullptr || !group->encryptor()->transform(clear.data(), clear.size(), 0, out.data(), length)) {
        return {};
    }
    out.resize(length);
    return out;
}

} // namespace

TEST_F(GroupReceiveFixture, ClosedGateCountsTrafficOnly) {
    ReceiveProbe *group = joinedGroup(audioGroupJson("g1"));
    onMain([&] { group->directState_ = Group::kStateDown; });
    feed(group, rtp(0x11223344, 1, 160, 0, ulawFrame()));
    onMain([&] {
        EXPECT_EQ(group->rxTraffic().packets, 1u);
        EXPECT_EQ(group->activeInboundProcessorCount(), 0u);
    });
    EXPECT_EQ(linesWith("packet received but we're not processing it"), 1u);
}

TEST_F(GroupReceiveFixture, OverrunningHeadersAreNotRtp) {
    ReceiveProbe *group = joinedGroup(audioGroupJson("g1"));
    std::vector<uint8_t> csrcOverrun = rtp(1, 1, 160, 0, {});
    csrcOverrun[0] |= 0x0f;  // fifteen CSRCs announced, none present
    std::vector<uint8_t> extensionOverrun = rtp(1, 2, 320, 0, {}, talkerExtension("A", 1));
    extensionOverrun[14] = 0x7f;  // extension length far past the end
    feed(group, csrcOverrun);
    feed(group, extensionOverrun);
    EXPECT_EQ(health(group).notRtpErrors, 2u);
    EXPECT_EQ(linesWith("not RTP"), 1u);  // throttled
}

TEST_F(GroupReceiveFixture, HealthReportsAreThrottledPerThirtySeconds) {
    ReceiveProbe *group = joinedGroup(audioGroupJson("g1"));
    const std::vector<uint8_t> junk = bytesOf("junk");
    for (int i = 0; i < 10; ++i) feed(group, junk);
    EXPECT_EQ(health(group).notRtpErrors, 10u);
    // Reports reach the host through the engine's group events, posted after the receive task.
    ASSERT_TRUE(waitUntil([&] { return !jsonOf("onGroupHealthReport", "g1").empty(); }));
    const auto reports = jsonOf("onGroupHealthReport", "g1");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("\"lastErrorTs\":0"), std::string::npos) << reports[0];

    clock.advanceMs(29999);
    feed(group, junk);
    EXPECT_EQ(jsonOf("onGroupHealthReport", "g1").size(), 1u);
    clock.advanceMs(1);
    feed(group, junk);
    EXPECT_TRUE(waitUntil([&] { return jsonOf("onGroupHealthReport", "g1").size() == 2u; }));
    EXPECT_EQ(health(group).notRtpErrors, 12u);
}

TEST_F(GroupReceiveFixture, CiscoCasNeedsZeroSsrcAndTimestamp) {
    struct Case {
        uint32_t ssrc;
        uint32_t timestamp;
        size_t processors;
    };
    const Case cases[] = {{0, 0, 0}, {0, 1, 1}};
    for (const Case &c : cases) {
        const std::string id = "g" + std::to_string(c.timestamp);
        ReceiveProbe *group = joinedGroup(audioGroupJson(id));
        feed(group, rtp(c.ssrc, 1, c.timestamp, 123, {1, 2, 3, 4}));
        onMain([&] { EXPECT_EQ(group->activeInboundProcessorCount() + group->healthReport().unsupportDecoderErrors,
                               c.processors) << id; });
    }
}

TEST_F(GroupReceiveFixture, Rfc4733EventsGoToStdoutAndTheBlobEvent) {
    nlohmann::json json = audioGroupJson("g1");
    json["rfc4733RtpPayloadId"] = 101;
    ReceiveProbe *group = joinedGroup(json);
    testing::internal::CaptureStdout();
    feed(group, rtp(7, 1, 160, 101, {0x01, 0x8A, 0x00, 0xA0, 0x0B, 0x0A, 0x01, 0x40, 0xFF}));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string events = "[{\"duration\":160,\"end\":true,\"id\":1,\"reserved\":0,\"volume\":10},"
                               "{\"duration\":320,\"end\":false,\"id\":11,\"reserved\":0,\"volume\":10}]";
    EXPECT_NE(out.find("rfc4733EventsJson: " + events), std::string::npos) << out;
    // The engine passes blob events on from its own queue.
    ASSERT_TRUE(waitUntil([&] { return subscriber.count("onGroupBlobReceived") >= 1; }));
    onMain([] {});
    const auto blobs = subscriber.named("onGroupBlobReceived");
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(std::string(blobs[0].bytes.begin(), blobs[0].bytes.end()), events);
    EXPECT_EQ(nlohmann::json::parse(blobs[0].json).value("payloadType", -1), 6);
}

TEST_F(GroupReceiveFixture, BlobsForOtherNodesAreConsumedSilently) {
    ReceiveProbe *group = joinedGroup(audioGroupJson("g1"));
    const uint8_t source[kHdrExtNodeIdSize] = {1};
    uint8_t other[kHdrExtNodeIdSize] = {};
    other[15] = 9;
    const uint8_t everyone[kHdrExtNodeIdSize] = {};
    uint8_t extension[kBlobHdrExtDataSize];
    buildBlobHeaderExtension(3, source, other, extension);
    feed(group, rtp(5, 1, 0, 66, bytesOf("for-other"), {extension, extension + kBlobHdrExtDataSize},
                    kBlobHeaderExtensionProfile));
    buildBlobHeaderExtension(3, source, everyone, extension);
    feed(group, rtp(5, 2, 0, 66, bytesOf("for-all"), {extension, extension + kBlobHdrExtDataSize},
                    kBlobHeaderExtensionProfile));
    // The engine passes blob events on from its own queue.
    ASSERT_TRUE(waitUntil([&] { return subscriber.count("onGroupBlobReceived") >= 1; }));
    onMain([] {});
    const auto blobs = subscriber.named("onGroupBlobReceived");
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(std::string(blobs[0].bytes.begin(), blobs[0].bytes.end()), "for-all");
    onMain([&] { EXPECT_EQ(group->activeInboundProcessorCount(), 0u); });
}

TEST_F(GroupReceiveFixture, TransmissionBeginNotificationSizes) {
    // 11 bytes rebuild a header-only packet of the SSRC in bytes 4-7; 10 and
    // 57 bytes are dropped.
    struct Case {
        size_t length;
        size_t processors;
    };
    const Case cases[] = {{10, 0}, {11, 1}, {57, 0}};
    for (const Case &c : cases) {
        const std::string id = "g" + std::to_string(c.length);
        ReceiveProbe *group = joinedGroup(audioGroupJson(id));
        const uint8_t node[kHdrExtNodeIdSize] = {};
        uint8_t extension[kBlobHdrExtDataSize];
        buildBlobHeaderExtension(42, node, node, extension);
        std::vector<uint8_t> notification(c.length, 0);
        notification[1] = 1;                 // version word 1
        notification[4] = 0xAA;              // SSRC 0xAA000001
        notification[7] = 0x01;
        notification[9] = 0;                 // payload type 0
        feed(group, rtp(0x42, 1, 0, 66, notification, {extension, extension + kBlobHdrExtDataSize},
                        kBlobHeaderExtensionProfile));
        onMain([&] {
            EXPECT_EQ(group->activeInboundProcessorCount(), c.processors) << c.length;
            if (c.processors == 1) {
                EXPECT_NE(group->findInboundProcessor(0xAA000001u, false), nullptr);
            }
        });
    }
}

TEST_F(GroupReceiveFixture, RtcpCnameNamesTheTalker) {
    ReceiveProbe *group = joinedGroup(audioGroupJson("g1"));
    // SDES: header (4), SSRC (4), CNAME item type 1, length 3, "BOB", end.
    const std::vector<uint8_t> sdes = {0x81, 202, 0x00, 0x03, 0x00, 0x00, 0x00, 0x2A,
                                       0x01, 0x03, 'B',  'O',  'B',  0x00, 0x00, 0x00};
    feed(group, sdes, Group::kRtcpPresenceConnectionTag);
    onMain([&] {
        ASSERT_EQ(group->rtcpCnames_.count(0x2A), 1u);
        EXPECT_EQ(group->rtcpCnames_[0x2A].cname, "BOB");
    });
    std::vector<uint8_t> bad = sdes;
    bad[3] = 0x09;  // longer than the datagram
    feed(group, bad, Group::kRtcpPresenceConnectionTag);
    EXPECT_EQ(linesWith("failed to process rtcp packet"), 1u);

    feed(group, rtp(0x2A, 1, 160, 0, ulawFrame()));
    // The talker list reaches the host through the engine's group events, posted after the receive task.
    ASSERT_TRUE(waitUntil([&] { return !jsonOf("onGroupRxSpeakersChanged", "g1").empty(); }));
    const auto talkers = jsonOf("onGroupRxSpeakersChanged", "g1");
    EXPECT_NE(talkers.back().find("\"alias\":\"BOB\""), std::string::npos) << talkers.back();
}

// A CNAME is any sender's text: the debug lines that show it escape it.
TEST_F(GroupReceiveFixture, RtcpCnameIsLoggedEscaped) {
    ReceiveProbe *group = joinedGroup(audioGroupJson("g1"));
    feed(group, rtp(0x2A, 1, 160, 0, ulawFrame()));
    // SDES: header (4), SSRC (4), CNAME item type 1, length 4, ESC "[2J", end.
    const std::vector<uint8_t> sdes = {0x81, 202, 0x00, 0x03, 0x00, 0x00, 0x00, 0x2A,
                                       0x01, 0x04, 0x1b, '[',  '2',  'J',  0x00, 0x00};
    feed(group, sdes, Group::kRtcpPresenceConnectionTag);
    onMain([&] { ASSERT_EQ(group->rtcpCnames_.count(0x2A), 1u); });
    EXPECT_EQ(linesWith("rtcp caused cname to change to [\\x1b[2J] for ssrc 42"), 1u);
    EXPECT_EQ(linesWith("\x1b"), 0u);
}

TEST_F(GroupReceiveFixture, UndecryptablePacketsAreReceiveTrafficErrors) {
    nlohmann::json json = audioGroupJson("g1");
    json["cryptoPassword"] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
    ReceiveProbe *group = joinedGroup(json);
    // Three bytes are shorter than any cipher block: nothing decrypts.
    for (int i = 0; i < 3; ++i) feed(group, bytesOf("abc"));
    EXPECT_EQ(health(group).decryptionErrors, 3u);
    onMain([&] {
        EXPECT_EQ(group->rxTraffic().packets, 3u);
        EXPECT_EQ(group->rxTraffic().errors, 3u);
    });
}

TEST_F(GroupReceiveFixture, RepeatedEmptyBlobsWriteOneLinePerWindowWithTheCount) {
    ReceiveProbe *group = joinedGroup(audioGroupJson("g1"));
    const uint8_t source[kHdrExtNodeIdSize] = {1};
    const uint8_t everyone[kHdrExtNodeIdSize] = {};
    uint8_t extension[kBlobHdrExtDataSize];
    buildBlobHeaderExtension(3, source, everyone, extension);
    const std::vector<uint8_t> empty =
        rtp(5, 1, 0, 66, {}, {extension, extension + kBlobHdrExtDataSize}, kBlobHeaderExtensionProfile);
    for (int i = 0; i < 40; ++i) feed(group, empty);
    EXPECT_EQ(linesWith("no blob bytes in processAsBlob"), 1u);
    clock.advanceMs(RepeatedLineThrottle::kDefaultWindowMs);
    feed(group, empty);
    EXPECT_EQ(linesWith("no blob bytes in processAsBlob"), 2u);
    EXPECT_EQ(linesWith("no blob bytes in processAsBlob (39 more held back)"), 1u);
}

TEST_F(GroupReceiveFixture, PendingDatagramsOfAGroupAreDrainedInOnePass) {
    ReceiveProbe *group = joinedGroup(audioGroupJson("g1"));
    TestGate gate;
    engine->engineMainQ().submit("hold", [&gate] { gate.pass(); });
    gate.waitEntered();
    const std::vector<uint8_t> junk = bytesOf("junk");
    auto arrive = [&](int count) {
        for (int i = 0; i < count; ++i) {
            group->onPacketReceived(Group::kMainConnectionTag,
                                    engine->allocateInboundPacketBuffer(junk.data(), junk.size()));
        }
    };
    // A task queued between two bursts finds both processed: the group's
    // pending datagrams went through in the pass queued with the first.
    arrive(25);
    std::atomic<uint64_t> seen{0};
    engine->engineMainQ().submit("between", [&] { seen = group->rxTraffic().packets; });
    arrive(25);
    gate.open();
    settle();
    EXPECT_EQ(seen.load(), 50u);
    onMain([&] { EXPECT_EQ(group->rxTraffic().packets, 50u); });
    // Later datagrams arm a new pass.
    arrive(1);
    settle();
    onMain([&] { EXPECT_EQ(group->rxTraffic().packets, 51u); });
    EXPECT_EQ(group->refusedRxTaskCount(), 0u);
}

TEST_F(GroupReceiveFixture, DatagramsBeyondTheReceiveBacklogAreDroppedAndCounted) {
    ReceiveProbe *group = joinedGroup(audioGroupJson("g1"));
    TestGate gate;
    engine->engineMainQ().submit("hold", [&gate] { gate.pass(); });
    gate.waitEntered();
    const std::vector<uint8_t> junk = bytesOf("junk");
    const uint32_t extra = 10;
    for (uint32_t i = 0; i < Group::kMaxQueuedRxTasks + extra; ++i) {
        group->onPacketReceived(Group::kMainConnectionTag,
                                engine->allocateInboundPacketBuffer(junk.data(), junk.size()));
    }
    EXPECT_EQ(group->refusedRxTaskCount(), extra);
    gate.open();
    settle();
    onMain([&] { EXPECT_EQ(group->rxTraffic().packets, Group::kMaxQueuedRxTasks); });
    // The backlog drained: the group takes datagrams again.
    group->onPacketReceived(Group::kMainConnectionTag, engine->allocateInboundPacketBuffer(junk.data(), junk.size()));
    settle();
    EXPECT_EQ(group->refusedRxTaskCount(), extra);
    onMain([&] { EXPECT_EQ(group->rxTraffic().packets, Group::kMaxQueuedRxTasks + 1); });
    EXPECT_EQ(linesWith("receive backlog full - dropping inbound packet"), 1u);
}

// The packet trace writes a group id a discovered document chose and the
// alias a sender put in its header extension: both escaped.
TEST_F(GroupReceiveFixture, PacketTraceEscapesTheGroupIdAndTheAlias) {
    ReceiveProbe *group = joinedGroup(audioGroupJson("g\r\n1"));
    ASSERT_NE(group, nullptr);
    const std::vector<uint8_t> packet = rtp(7, 1, 160, 0, ulawFrame(), talkerExtension("a\x1b[2J\n", 3));
    onMain([&] { group->tracePacket("RX", packet.data(), packet.size()); });
    EXPECT_EQ(linesWith("g\\x0d\\x0a1 RX size="), 1u);
    EXPECT_EQ(linesWith("alias='a\\x1b[2J\\x0a "), 1u);
    for (const auto &line : logger.lines()) {
        if (line.text.find(" RX ") == std::string::npos) continue;
        for (unsigned char c : line.text) EXPECT_FALSE(c < 0x20 && c != '\t') << line.text;
    }
}

// An audio datagram's wait counts from the kernel's receipt (the wait its
// transport saw in the socket) to the moment the engine comes to it; past
// the bound it is shed before it is decoded or a gap before it concealed,
// so an engine behind its load spends a look on each stale datagram. An
// encrypted one is decrypted first: only then can it be told from a blob.
TEST_F(GroupReceiveFixture, AudioThatWaitedPastTheBoundIsShedBeforeItIsDecoded) {
    struct Case {
        const char *id;
        int64_t socketWaitMs;
        int64_t queuedMs;
        bool encrypted;
        bool shed;
    };
    const Case cases[] = {
        {"fresh", 0, 0, false, false},
        {"queued-within", 0, Group::kMaxRxWaitMs, false, false},
        {"queued-past", 0, Group::kMaxRxWaitMs + 1, false, true},
        {"socket-past", Group::kMaxRxWaitMs + 50, 0, false, true},
        {"both-past", Group::kMaxRxWaitMs - 50, 60, false, true},
        {"both-within", Group::kMaxRxWaitMs - 50, 40, false, false},
        {"encrypted-within", 0, Group::kMaxRxWaitMs, true, false},
        {"encrypted-past", 0, Group::kMaxRxWaitMs + 1, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        nlohmann::json json = audioGroupJson(c.id);
        if (c.encrypted) json["cryptoPassword"] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
        ReceiveProbe *group = joinedGroup(json);
        ASSERT_NE(group, nullptr);
        std::vector<uint8_t> bytes = rtp(7, 1, 160, 0, ulawFrame());
        if (c.encrypted) bytes = encrypted(group, bytes);
        TestGate gate;
        engine->engineMainQ().submit("hold", [&gate] { gate.pass(); });
        gate.waitEntered();
        ReferencedBuffer *buffer = engine->allocateInboundPacketBuffer(bytes.data(), bytes.size());
        ASSERT_NE(buffer, nullptr);
        buffer->setSocketWaitNs(c.socketWaitMs * 1000000);
        group->onPacketReceived(Group::kMainConnectionTag, buffer);
        clock.advanceMs(c.queuedMs);
        gate.open();
        settle();
        const ConfigurationObjects::GroupHealthReport report = health(group);
        EXPECT_EQ(report.latePacketsDiscarded, c.shed ? 1u : 0u);
        EXPECT_EQ(report.decryptionErrors, 0u);
        onMain([&] {
            EXPECT_EQ(group->activeInboundProcessorCount(), c.shed ? 0u : 1u);
            EXPECT_EQ(group->rxTraffic().packets, 1u);
            EXPECT_EQ(group->rxTraffic().errors, c.shed ? 1u : 0u);
        });
    }
}

// Only audio goes stale. A blob, an RFC 4733 event, a talker's header-only
// end, a raw group's payload and a presence descriptor are handled however
// late they come; and a group whose queues hold more than the default depth
// lets its audio wait that much longer, since it still plays in time.
TEST_F(GroupReceiveFixture, OnlyAudioIsShedForItsAgeWithABoundThatFollowsTheDepth) {
    const uint8_t source[kHdrExtNodeIdSize] = {1};
    const uint8_t everyone[kHdrExtNodeIdSize] = {};
    uint8_t blobExtension[kBlobHdrExtDataSize];
    buildBlobHeaderExtension(3, source, everyone, blobExtension);
    const std::vector<uint8_t> blob = rtp(5, 1, 0, 66, bytesOf("late but wanted"),
                                          {blobExtension, blobExtension + kBlobHdrExtDataSize},
                                          kBlobHeaderExtensionProfile);
    const std::vector<uint8_t> event = rtp(7, 1, 160, 101, {0x01, 0x8A, 0x00, 0xA0});
    const std::vector<uint8_t> end = rtp(7, 1, 160, 0, {}, talkerExtension("A", 1, kHdrExtFlagEnd));
    const std::string text = nlohmann::json({{"identity", {{"nodeId", "{n1}"}}}, {"ts", 1}, {"nextUpdate", 30}}).dump();
    std::vector<uint8_t> descriptor(text.begin(), text.end());
    descriptor.push_back(0);
    struct Case {
        const char *id;
        int type;
        int jitterMinMs;
        std::vector<uint8_t> bytes;
        int64_t ageMs;
        bool shed;
        size_t processors;
        const char *event;
    };
    const Case cases[] = {
        {"audio", 1, 100, rtp(7, 1, 160, 0, ulawFrame()), Group::kMaxRxWaitMs + 1, true, 0, nullptr},
        {"blob", 1, 100, blob, 5000, false, 0, "onGroupBlobReceived"},
        {"rfc4733-event", 1, 100, event, 5000, false, 0, "onGroupBlobReceived"},
        {"header-only-end", 1, 100, end, 5000, false, 1, nullptr},
        {"raw", 3, 100, bytesOf("raw payload"), 5000, false, 0, "onGroupRawReceived"},
        {"presence", 2, 100, descriptor, 5000, false, 0, "onGroupNodeDiscovered"},
        {"deep-queue-within", 1, 500, rtp(7, 1, 160, 0, ulawFrame()), 600, false, 1, nullptr},
        {"deep-queue-past", 1, 500, rtp(7, 1, 160, 0, ulawFrame()), 601, true, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        nlohmann::json json = audioGroupJson(c.id);
        json["type"] = c.type;
        if (c.type != 1) json.erase("txAudio");
        json["rfc4733RtpPayloadId"] = 101;
        json["rtpProfile"] = {{"jitterMinMs", c.jitterMinMs}};
        ReceiveProbe *group = joinedGroup(json);
        ASSERT_NE(group, nullptr);
        const size_t eventsBefore = c.event != nullptr ? subscriber.count(c.event) : 0;
        onMain([&] {
            ReferencedBuffer *buffer = engine->allocateInboundPacketBuffer(c.bytes.data(), c.bytes.size());
            ASSERT_NE(buffer, nullptr);
            group->processInboundPacket(Group::kMainConnectionTag, buffer,
                                        group->nowMs() - static_cast<uint64_t>(c.ageMs));
            buffer->release();
        });
        EXPECT_EQ(health(group).latePacketsDiscarded, c.shed ? 1u : 0u);
        onMain([&] { EXPECT_EQ(group->activeInboundProcessorCount(), c.processors); });
        if (c.event != nullptr) {
            EXPECT_TRUE(waitUntil([&] { return subscriber.count(c.event) > eventsBefore; })) << c.event;
        }
    }
}

// A backlog of stale audio behind a held engine is shed as a whole, with
// no talker made or decoded among it, and the fresh frame after it is
// played.
TEST_F(GroupReceiveFixture, AStaleBacklogCostsNoDecoding) {
    ReceiveProbe *group = joinedGroup(audioGroupJson("g1"));
    ASSERT_NE(group, nullptr);
    TestGate gate;
    engine->engineMainQ().submit("hold", [&gate] { gate.pass(); });
    gate.waitEntered();
    const uint32_t stale = Group::kMaxQueuedRxTasks - 1;
    for (uint32_t i = 0; i < stale; ++i) {
        const std::vector<uint8_t> bytes = rtp(100 + i, 1, 160, 0, ulawFrame());
        group->onPacketReceived(Group::kMainConnectionTag,
                                engine->allocateInboundPacketBuffer(bytes.data(), bytes.size()));
    }
    clock.advanceMs(Group::kMaxRxWaitMs + 1);
    const std::vector<uint8_t> fresh = rtp(7, 1, 160, 0, ulawFrame());
    group->onPacketReceived(Group::kMainConnectionTag, engine->allocateInboundPacketBuffer(fresh.data(), fresh.size()));
    gate.open();
    settle();
    const ConfigurationObjects::GroupHealthReport report = health(group);
    EXPECT_EQ(report.latePacketsDiscarded, stale);
    EXPECT_EQ(group->refusedRxTaskCount(), 0u);
    onMain([&] {
        EXPECT_EQ(group->rxTraffic().packets, stale + 1);
        EXPECT_EQ(group->activeInboundProcessorCount(), 1u);
    });
    EXPECT_EQ(linesWith("received datagrams dropped unprocessed: they waited more than 200 ms"), 1u);
}

// While the group sheds received datagrams (the engine is behind them, or
// its sockets' reader), a talker's frames come in bursts seconds apart, so a
// silence may be the engine's own: the talker is not ended for it until it
// lasts 5 s. Once a whole silence limit passes with nothing shed, silence
// ends it as before, whether the engine shed or the sockets' reader.
TEST_F(GroupReceiveFixture, ATalkerSilentWhileTheGroupShedsIsKeptUntilFiveSeconds) {
    struct Case {
        const char *id;
        int64_t shedEveryMs;  // 0: one shed only, 300 ms into the silence
        bool byReader;        // reported by the socket reader, else the engine's
        int64_t keptUntilMs;  // the last check that keeps the talker
    };
    // The unsignalled talker's limit is 500 ms.
    const Case cases[] = {
        {"no-shed", -1, false, 500},
        {"one-shed", 0, false, 700},
        {"shedding-on", 400, false, 4900},
        {"reader-shedding-on", 400, true, 4900},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        ReceiveProbe *group = joinedGroup(audioGroupJson(c.id));
        ASSERT_NE(group, nullptr);
        feed(group, rtp(7, 1, 160, 0, ulawFrame()));
        size_t talkers = 0;
        onMain([&] { talkers = group->inboundProcessors_.size(); });
        ASSERT_EQ(talkers, 1u);
        // Audio of another talker, stale when the engine comes to it; when
        // the reader shed, the engine still gets something of no talker.
        const std::vector<uint8_t> other = c.byReader ? bytesOf("abc") : rtp(8, 1, 160, 0, ulawFrame());
        int64_t silentMs = 0;
        int64_t lastKeptMs = -1;
        size_t sheds = 0;
        while (silentMs < 6000) {
            clock.advanceMs(100);
            silentMs += 100;
            const bool shed = c.shedEveryMs > 0 ? silentMs % c.shedEveryMs == 0 : c.shedEveryMs == 0 && silentMs == 300;
            sheds += shed ? 1 : 0;
            onMain([&] {
                if (shed) {
                    if (c.byReader) group->onPacketReceiverShed(Group::kMainConnectionTag);
                    ReferencedBuffer *buffer = engine->allocateInboundPacketBuffer(other.data(), other.size());
                    ASSERT_NE(buffer, nullptr);
                    const uint64_t now = group->nowMs();
                    group->processInboundPacket(Group::kMainConnectionTag, buffer,
                                                c.byReader ? now : now - Group::kMaxRxWaitMs - 1);
                    buffer->release();
                }
                group->checkForExpiredInbounds();
                talkers = group->inboundProcessors_.size();
            });
            if (talkers == 0) break;
            lastKeptMs = silentMs;
        }
        EXPECT_EQ(lastKeptMs, c.keptUntilMs);
        EXPECT_EQ(health(group).latePacketsDiscarded, c.byReader ? 0u : sheds);
    }
}
