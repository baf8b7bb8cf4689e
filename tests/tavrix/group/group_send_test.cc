/*
 * Sends blobs, RTP, raw payloads and presence through one group and checks the bytes that arrive,
 * the return value with its event and log line, and the traffic counters. Datagrams leave over the
 * connection that attachUdp gives the group and are read back with receive(); relay streams are
 * put into the group by hand and point at a LeafDouble, which records what it is given. Counters
 * and state are touched inside onMain, and settle() lets callbacks and events arrive before they
 * are checked. The static helpers for headers and event parameters are tested without a group.
 */
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/json_binding.h"
#include "config/rtp_header.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_uuid.h"
#include "shared/crypto_password.h"
#include "shared/transformer.h"
#include "support/group_send_fixture.h"
#include "support/leaf_double.h"

namespace {

const std::string kBlobBytes = "blob-bytes";

// Reads two bytes in network order. The casts to uint8_t come before the shift because char may be
// signed: 0x80 would otherwise widen to a negative number. There is no bounds check, so callers
// assert the size of the datagram first.
uint16_t be16(const std::string &bytes, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1]));
}

// The sixteen raw bytes of the id as they stand in a blob header. The length is passed explicitly
// because a zero byte in the id would otherwise end the string early.
std::string nodeIdBytes(const std::string &nodeId) {
    uint8_t bytes[16] = {};
    Utils::parseUuid(nodeId.c_str(), bytes);
    return std::string(reinterpret_cast<const char *>(bytes), sizeof(bytes));
}

} // namespace

// ---- on the wire ----

TEST_F(GroupSendFixture, BlobOnAudioGroupTravelsAsRtpWithTheBlobExtension) {
    SendProbe *group = createGroup(audioGroupJson("g1"));
    ASSERT_NE(group, nullptr);
    attachUdp(group);
    const std::string info = R"({"payloadType":3,"rtpHeader":{"pt":66,"marker":true,"seq":513,"ssrc":7,"ts":9}})";
    bool sent = false;
    onMain([&] { sent = group->sendBlob(newBytes(kBlobBytes), kBlobBytes.size(), info, true, false); });
    EXPECT_TRUE(sent);

    const std::string wire = receive();
    // Fixed RTP header, extension header, extension data, blob: 12 + 4 + 36 + 10 = 62 bytes. The
    // blob header itself takes 35 bytes, as the presence test shows, and is padded to 36 because
    // RTP counts extensions in 32-bit words; hence the 9 read at offset 14, and the blob at 52.
    ASSERT_EQ(wire.size(), 12u + 4 + 36 + kBlobBytes.size());
    EXPECT_EQ(static_cast<uint8_t>(wire[0]), 0x90);  // version 2, extension bit
    EXPECT_EQ(static_cast<uint8_t>(wire[1]), 0x80 | 66);
    EXPECT_EQ(be16(wire, 2), 513);
    EXPECT_EQ(be16(wire, 12), 0x0779);
    EXPECT_EQ(be16(wire, 14), 9);
    const std::string data = wire.substr(16, 36);
    EXPECT_EQ(static_cast<uint8_t>(data[0]), 1);  // version
    EXPECT_EQ(static_cast<uint8_t>(data[2]), 3);  // blob payload type
    EXPECT_EQ(data.substr(3, 16), nodeIdBytes(policy.nodeId()));
    EXPECT_EQ(data.substr(19, 16), std::string(16, '\0'));
    EXPECT_EQ(wire.substr(52), kBlobBytes);

    settle();
    const auto events = jsonOf("onGroupBlobSent", "g1");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(events[0])["params"]["payloadType"], 3);
}

TEST_F(GroupSendFixture, BlobOnPresenceGroupIsTheHeaderThenTheBytes) {
    SendProbe *group = createGroup(presenceGroupJson("p1"));
    ASSERT_NE(group, nullptr);
    attachUdp(group);
    // A readable BlobInfo keeps its payload type; an unreadable one is sent
    // with payload type 0 and no target.
    const struct {
        const char *info;
        uint8_t payloadType;
    } cases[] = {{R"({"payloadType":5})", 5}, {"not json", 0}};
    // Neither case gives an rtpHeader: a presence group adds no RTP header, so the blob header
    // starts at offset 0 and the blob at 35. On an audio group unreadable info fails the send
    // instead, because the RTP payload type is then missing.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.info);
        onMain([&] { EXPECT_TRUE(group->sendBlob(newBytes(kBlobBytes), kBlobBytes.size(), c.info, true, false)); });
        const std::string wire = receive();
        ASSERT_EQ(wire.size(), 35u + kBlobBytes.size());
        EXPECT_EQ(static_cast<uint8_t>(wire[0]), 1);
        EXPECT_EQ(static_cast<uint8_t>(wire[2]), c.payloadType);
        EXPECT_EQ(wire.substr(3, 16), nodeIdBytes(policy.nodeId()));
        EXPECT_EQ(wire.substr(19, 16), std::string(16, '\0'));
        EXPECT_EQ(wire.substr(35), kBlobBytes);
    }
}

TEST_F(GroupSendFixture, RangersPrecedeTheFirstSendAfterSilenceAndCountAsSent) {
    nlohmann::json json = audioGroupJson("g1");
    json["rangerPackets"] = {{"hangTimerSecs", 1}, {"count", 5}};
    SendProbe *group = createGroup(json);
    ASSERT_NE(group, nullptr);
    attachUdp(group);
    const std::string payload = "payload";
    auto sendOne = [&] {
        onMain([&] { EXPECT_TRUE(group->sendRtp(newBytes(payload), payload.size(), R"({"pt":96})", true)); });
    };
    auto expectPayload = [&] {
        const std::string wire = receive();
        ASSERT_EQ(wire.size(), 12 + payload.size());
        EXPECT_EQ(wire.substr(12), payload);
    };
    auto expectBurstThenPayload = [&] {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(receive(), std::string("\x32\x37\x35\x52\x52", 5)) << i;
        expectPayload();
    };

    sendOne();  // nothing was ever sent: silence since the start
    expectBurstThenPayload();
    sendOne();  // right after: no burst
    expectPayload();
    // Moves the last send back by the full hang time of 1 s instead of sleeping; the next send
    // then finds the silence long enough.
    onMain([&] { group->lastTxPacketMs_ -= 1000; });  // one second of silence
    sendOne();
    expectBurstThenPayload();

    uint64_t packets = 0;
    onMain([&] { packets = group->txTraffic().packets; });
    // Two bursts of five rangers and three payloads: 2 * 5 + 3 = 13.
    EXPECT_EQ(packets, 13u);
    // Raw payloads never bring rangers along.
    onMain([&] {
        // The silence is made long enough for a burst again, so receiving the payload as the very
        // next datagram shows that the raw send skipped the rangers.
        group->lastTxPacketMs_ -= 1000;
        EXPECT_TRUE(group->sendRaw(newBytes(payload), payload.size(), "", true, true));
    });
    EXPECT_EQ(receive(), payload);
}

// A packet dropped by the impairment is a success to the caller: sendRtp returns true, but the
// drop comes before the counters, the rangers and the time of the last send. Three sends therefore
// leave three log lines, an empty wire and zero packets.
TEST_F(GroupSendFixture, FullLossSendsAndCountsNothing) {
    nlohmann::json json = audioGroupJson("g1");
    json["rangerPackets"] = {{"hangTimerSecs", 1}, {"count", 5}};
    json["txImpairment"] = {{"lossPercentage", 100}};
    SendProbe *group = createGroup(json);
    ASSERT_NE(group, nullptr);
    attachUdp(group);
    uint64_t lastSendBefore = 0;
    onMain([&] { lastSendBefore = group->lastTxPacketMs_; });
    for (int i = 0; i < 3; ++i) {
        onMain([&] { EXPECT_TRUE(group->sendRtp(newBytes("x"), 1, R"({"pt":96})", true)); });
    }
    EXPECT_EQ(receive(300), "");
    onMain([&] {
        EXPECT_EQ(group->txTraffic().packets, 0u);
        EXPECT_EQ(group->txTraffic().bytes, 0u);
        EXPECT_EQ(group->lastTxPacketMs_, lastSendBefore);
    });
    EXPECT_EQ(logger.count("enforced tx loss impairment - dropping packet"), 3u);
}

TEST_F(GroupSendFixture, RelayStreamsGetACopyUnlessTheirTokenIsZero) {
    nlohmann::json json = audioGroupJson("g1");
    // With type 3 the group takes raw sends without the force flag, the last argument; the plain
    // audio group refuses them.
    json["type"] = 3;
    SendProbe *group = createGroup(json);
    ASSERT_NE(group, nullptr);
    // The group holds bare pointers to these two, so relayStreams_ is cleared before they go out
    // of scope.
    LeafDouble ungranted(nullptr, nullptr, "", "");
    LeafDouble granted(nullptr, nullptr, "", "");
    onMain([&] {
        group->relayStreams_.push_back({&ungranted, "m", 0});
        group->relayStreams_.push_back({&granted, "m", 7});
        EXPECT_TRUE(group->sendRaw(newBytes("relay"), 5, "", true, false));
        group->relayStreams_.clear();
    });
    EXPECT_TRUE(ungranted.sentBlobs().empty());
    const auto sent = granted.sentBlobs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].token, 7);
    EXPECT_EQ(std::string(sent[0].bytes.begin(), sent[0].bytes.end()), "relay");
    EXPECT_FALSE(sent[0].mayUseUdp);  // raw payloads never take the UDP path
    EXPECT_EQ(logger.count("cannot send media, stream token = 0"), 1u);
}

// A packet counts as sent once a transport took it, and as an error when
// none did: no transport at all, a relay stream without a token, or one the
// relay has not registered (refused, not yet answered, lost since). A stream
// with a token gets its copy either way: the link forwards it if the
// registration is answered first.
TEST_F(GroupSendFixture, OnlyAPacketATransportTookCountsAsSent) {
    nlohmann::json json = audioGroupJson("g1");
    json["type"] = 3;
    SendProbe *group = createGroup(json);
    ASSERT_NE(group, nullptr);
    LeafDouble link(nullptr, nullptr, "", "");
    enum class Stream { none, noToken, unregistered, registered, registeredThenLost };
    const struct {
        const char *name;
        Stream stream;
        bool counted;
    } cases[] = {
        {"no transport", Stream::none, false},
        {"a relay stream without a token", Stream::noToken, false},
        {"a relay stream the relay has not registered", Stream::unregistered, false},
        {"a relay stream the relay registered", Stream::registered, true},
        {"a relay stream registered, then lost", Stream::registeredThenLost, false},
    };
    constexpr uint16_t kToken = 7;
    constexpr int kSends = 4;
    const std::string payload(25, 'p');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        onMain([&] {
            group->resetReportCounters();
            group->relayStreams_.clear();
            if (c.stream != Stream::none) {
                group->relayStreams_.push_back({&link, "m", c.stream == Stream::noToken ? uint16_t{0} : kToken});
            }
        });
        // As the link reports them, on its own thread.
        if (c.stream == Stream::registered || c.stream == Stream::registeredThenLost) {
            group->onStreamConnected(&link, kToken);
        }
        if (c.stream == Stream::registeredThenLost) {
            group->onStreamDisconnected(&link, kToken, IStreamNotifications::drConnectionLost);
        }
        // The two calls above come from the test's thread; the group must have handled them before
        // the sends, or the counts would show the previous state.
        settle();
        const size_t copiesBefore = link.sentBlobs().size();
        onMain([&] {
            // sendRaw returns true in every case, even when nothing takes the packet: the return
            // value says that the request was accepted, and only the counters tell whether it went
            // out.
            for (int i = 0; i < kSends; ++i) EXPECT_TRUE(group->sendRaw(newBytes(payload), payload.size(), "", true, false));
        });
        onMain([&] {
            const ConfigurationObjects::TrafficCounter &tx = group->txTraffic();
            // Four sends of 25 bytes read 4 packets, 100 bytes and 0 errors when taken, and 0, 0
            // and 4 when not.
            EXPECT_EQ(tx.packets, c.counted ? uint64_t{kSends} : 0u);
            EXPECT_EQ(tx.bytes, c.counted ? uint64_t{kSends} * payload.size() : 0u);
            EXPECT_EQ(tx.errors, c.counted ? 0u : uint64_t{kSends});
        });
        // Copying and counting differ for the unregistered and the lost stream: both keep a token,
        // so the link gets 4 copies while the group counts 4 errors.
        const bool copied = c.stream != Stream::none && c.stream != Stream::noToken;
        EXPECT_EQ(link.sentBlobs().size() - copiesBefore, copied ? size_t{kSends} : 0u);
    }
    onMain([&] { group->relayStreams_.clear(); });
}

// A direct connection takes what it sends or queues; once it no longer runs
// (stopped, or never started for want of its socket loop) it drops what it is
// given, and the group counts each such packet as an error, not as sent.
TEST_F(GroupSendFixture, ADirectConnectionThatDoesNotRunCountsErrorsNotPackets) {
    SendProbe *group = createGroup(audioGroupJson("g1"));
    ASSERT_NE(group, nullptr);
    attachUdp(group);
    const std::string payload(25, 'p');
    onMain([&] { EXPECT_TRUE(group->sendRaw(newBytes(payload), payload.size(), "", true, true)); });
    EXPECT_EQ(receive(), payload);
    onMain([&] {
        EXPECT_EQ(group->txTraffic().packets, 1u);
        EXPECT_EQ(group->txTraffic().errors, 0u);
        EXPECT_TRUE(group->txConnection_->stop());
        EXPECT_TRUE(group->sendRaw(newBytes(payload), payload.size(), "", true, true));
        EXPECT_EQ(group->txTraffic().packets, 1u);
        EXPECT_EQ(group->txTraffic().bytes, payload.size());
        EXPECT_EQ(group->txTraffic().errors, 1u);
    });
    EXPECT_EQ(receive(300), "");
}

// A closed port answers a datagram with a port unreachable, which the
// connected transmit socket reports at the next send: that packet was not
// sent and counts as the group's transmit error, not as a packet, and the
// line the refusal writes comes at most once a window.
TEST_F(GroupSendFixture, APacketTheSocketRefusesCountsAsAnErrorWithOneLineAWindow) {
    SendProbe *group = createGroup(audioGroupJson("g1"));
    ASSERT_NE(group, nullptr);
    // Binds a port only to learn a free number, which has to be read before the close; after it
    // nobody listens there and the port refuses datagrams.
    const int closed = openLoopbackSocket(AF_INET, SOCK_DGRAM);
    ASSERT_GE(closed, 0);
    sockaddr_storage address{};
    ASSERT_TRUE(localAddressOf(closed, address));
    const uint16_t closedPort = ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    close(closed);
    attachUdp(group, closedPort);
    awaitDirectSends();
    int txSocket = -1;
    onMain([&] { txSocket = group->txConnection_->txSocket(); });
    const std::string payload(25, 'p');
    constexpr int kRounds = 3;
    const auto began = std::chrono::steady_clock::now();
    // Each round sends twice: the first datagram leaves and draws the refusal, the second meets it
    // and fails. Three rounds give 3 packets, 75 bytes and 3 errors.
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        onMain([&] { EXPECT_TRUE(group->sendRaw(newBytes(payload), payload.size(), "", true, true)); });
        // The port's answer waits in the socket, untaken, until the next send.
        pollfd descriptor{txSocket, 0, 0};
        // With no events asked for, poll still reports POLLERR, so this waits for the refusal
        // without taking it from the socket; reading the error here would let the second send
        // succeed.
        ASSERT_EQ(poll(&descriptor, 1, 5000), 1);
        onMain([&] { EXPECT_TRUE(group->sendRaw(newBytes(payload), payload.size(), "", true, true)); });
    }
    // The elapsed time sets how many lines are allowed: under 5000 ms only one, at 12000 ms 1 + 2
    // = 3.
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    onMain([&] {
        const ConfigurationObjects::TrafficCounter &tx = group->txTraffic();
        EXPECT_EQ(tx.packets, uint64_t{kRounds});
        EXPECT_EQ(tx.bytes, uint64_t{kRounds} * payload.size());
        EXPECT_EQ(tx.errors, uint64_t{kRounds});
    });
    const std::string line = "udp.g2send-test send to 127.0.0.1:" + std::to_string(closedPort) + " failed (" +
                             std::strerror(ECONNREFUSED) + ")";
    const size_t lines = logger.linesContaining(line).size();
    EXPECT_GE(lines, 1u);
    // One a window (5 s); a loaded machine may have taken longer.
    EXPECT_LE(lines, static_cast<size_t>(1 + tookMs / 5000));
}

// What a connection took and then could not send (refused when its turn in
// the queue came, dropped from the queue, a refused copy) counts as the
// group's transmit errors: reported from the socket loop's thread, counted
// on the group's queue; reported from that queue, counted at once.
TEST_F(GroupSendFixture, DatagramsAConnectionTookButCouldNotSendCountAsErrors) {
    SendProbe *group = createGroup(audioGroupJson("g1"));
    ASSERT_NE(group, nullptr);
    // Called from the test's thread, so the count is read only after settle(); the call inside
    // onMain below shows at once, and the two add up to 2 + 3 = 5.
    group->onPacketReceiverSendFailed(Group::kMainConnectionTag, 2);
    settle();
    onMain([&] {
        EXPECT_EQ(group->txTraffic().errors, 2u);
        group->onPacketReceiverSendFailed(Group::kMainConnectionTag, 3);
        EXPECT_EQ(group->txTraffic().errors, 5u);
        EXPECT_EQ(group->txTraffic().packets, 0u);
    });
}

// A registration the relay answered for an earlier join (its token) does not
// make the stream of the next join registered.
TEST_F(GroupSendFixture, ARegistrationOfAnEarlierTokenCountsForNoStream) {
    nlohmann::json json = audioGroupJson("g1");
    json["type"] = 3;
    SendProbe *group = createGroup(json);
    ASSERT_NE(group, nullptr);
    LeafDouble link(nullptr, nullptr, "", "");
    onMain([&] { group->relayStreams_.push_back({&link, "m", 8}); });
    // Each call matches the stream in one half only: the right link with token 7 instead of 8,
    // then token 8 with no link. Either one accepted would turn the error below into a packet.
    group->onStreamConnected(&link, 7);
    group->onStreamConnected(nullptr, 8);
    settle();
    onMain([&] {
        EXPECT_TRUE(group->sendRaw(newBytes("x"), 1, "", true, false));
        EXPECT_EQ(group->txTraffic().packets, 0u);
        EXPECT_EQ(group->txTraffic().errors, 1u);
        group->relayStreams_.clear();
    });
}

TEST_F(GroupSendFixture, WithACryptoPasswordTheWireDiffersAndTheGroupKeyRestoresIt) {
    nlohmann::json json = audioGroupJson("g1");
    json["cryptoPassword"] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
    SendProbe *group = createGroup(json);
    ASSERT_NE(group, nullptr);
    ASSERT_NE(group->encryptor(), nullptr);
    attachUdp(group);
    const std::string payload(40, 'v');
    onMain([&] {
        EXPECT_TRUE(group->sendRtp(newBytes(payload), payload.size(),
                                   R"({"pt":96,"marker":false,"seq":1,"ssrc":2,"ts":3})", true));
    });
    const std::string wire = receive();
    ASSERT_FALSE(wire.empty());
    // The datagram as it would stand unencrypted: 0x80 for version 2, 0x60 for payload type 96,
    // sequence 1, then timestamp 3 ahead of ssrc 2, as RTP orders them. The explicit length 12
    // keeps the zero bytes, which would end a C string.
    const std::string clear = std::string("\x80\x60\x00\x01\x00\x00\x00\x03\x00\x00\x00\x02", 12) + payload;
    EXPECT_NE(wire, clear);

    // A decryptor of our own, keyed from the same password.
    uint8_t passwordBytes[64] = {};
    // The 64 hex digits become 32 bytes, which are not used as the key themselves: the AES-256 key
    // is derived from them, so both ends need the same derivation.
    const size_t passwordLength = Utils::hexToBinary(json["cryptoPassword"].get<std::string>().c_str(), passwordBytes);
    unsigned char key[Crypto::kPasswordKeyLength] = {};
    ASSERT_EQ(Crypto::deriveKeyFromPassword(passwordBytes, passwordLength, key),
              static_cast<int>(Crypto::kPasswordKeyLength));
    std::unique_ptr<Crypto::Transformer> decryptor = Crypto::newDecryptor(Crypto::kCryptoAes256Cbc, key, 256);
    ASSERT_NE(decryptor, nullptr);
    std::vector<uint8_t> restored(wire.size() + 32);
    size_t restoredLength = 0;
    ASSERT_TRUE(decryptor->transform(reinterpret_cast<const uint8_t *>(wire.data()), wire.size(), 0,
                                     restored.data(), restoredLength));
    // Equality with the whole clear datagram shows that the RTP header is encrypted along with the
    // payload.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(restored.data()), restoredLength), clear);
}

// ---- reports ----

TEST_F(GroupSendFixture, StatsCountEverySendAndAJoinZeroesThem) {
    nlohmann::json json = audioGroupJson("g1");
    json["type"] = 3;
    SendProbe *group = createGroup(json);
    ASSERT_NE(group, nullptr);
    attachUdp(group);
    const std::string payload(100, 'r');
    onMain([&] {
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(group->sendRaw(newBytes(payload), payload.size(), "", true, false));
    });
    onMain([&] { group->requestStatsReport(); });
    settle();
    auto reports = jsonOf("onGroupStatsReport", "g1");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], R"({"groupStats":{"id":"g1","rxTraffic":{"bytes":0,"errors":0,"packets":0},)"
                          R"("txTraffic":{"bytes":1000,"errors":0,"packets":10}}})");

    onMain([&] {
        // No settle stands between the join and the request: the counters have to be zero for a
        // report asked for right after the join.
        group->leave(false);
        group->join();
        group->requestStatsReport();
    });
    settle();
    reports = jsonOf("onGroupStatsReport", "g1");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(reports[1])["groupStats"]["txTraffic"]["packets"], 0);
}

TEST_F(GroupSendFixture, RawOnAudioGroupIsRefusedUnlessForced) {
    SendProbe *group = createGroup(audioGroupJson("g1"));
    ASSERT_NE(group, nullptr);
    attachUdp(group);
    bool result = true;
    onMain([&] { result = group->sendRaw(newBytes("abc"), 3, R"({"k":1})", true, false); });
    EXPECT_FALSE(result);
    EXPECT_EQ(logger.count("failed to send raw  - not a raw group"), 1u);
    settle();
    EXPECT_EQ(jsonOf("onGroupRawSendFailed", "g1"), std::vector<std::string>{R"({"params":{"k":1}})"});

    onMain([&] { result = group->sendRaw(newBytes("abc"), 3, "", true, true); });
    EXPECT_TRUE(result);
    EXPECT_EQ(receive(), "abc");
}

// ---- bad input ----

TEST_F(GroupSendFixture, BadApplicationInputFailsWithTheEventAndTheDocumentedResult) {
    createGroup(audioGroupJson("g1"));
    SendProbe *group = sendProbe("g1");
    ASSERT_NE(group, nullptr);
    attachUdp(group);
    struct Case {
        const char *name;
        bool rtp;
        const char *json;
        // What the send returns, which is not whether it worked: only an RtpHeader that cannot be
        // read gives false. The other cases return true and show the failure through the event and
        // the log line.
        bool result;
        const char *line;
        const char *event;
    };
    // A missing pt is not a reading error: the header parses, pt keeps its default of -1, and the
    // send is refused afterwards as an invalid payload type, returning true. A pt of the wrong
    // type fails the parse itself and returns false.
    const Case cases[] = {
        {"unparsable BlobInfo", false, "{oops", true, "invalid payload type", "onGroupBlobSendFailed"},
        {"transaction without target", false, R"({"txnTimeoutSecs":5,"txnId":"t","rtpHeader":{"pt":66}})", true,
         "failed to send blob - transaction in effect but no target", "onGroupBlobSendFailed"},
        {"transaction without id", false,
         R"({"txnTimeoutSecs":5,"target":"{00000000-0000-0000-0000-000000000001}","rtpHeader":{"pt":66}})", true,
         "failed to send blob - transaction in effect but no transaction ID", "onGroupBlobSendFailed"},
        {"RtpHeader without pt", true, R"({"seq":1})", true, "invalid payload type", "onGroupRtpSendFailed"},
        {"RtpHeader not JSON", true, "not json", false, "failed to send rtp - cannot deserialize json",
         "onGroupRtpSendFailed"},
        {"RtpHeader of wrong types", true, R"({"pt":"66"})", false, "failed to send rtp - cannot deserialize json",
         "onGroupRtpSendFailed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logger.clear();
        const size_t eventsBefore = subscriber.count(c.event);
        bool result = !c.result;
        onMain([&] {
            result = c.rtp ? group->sendRtp(newBytes("xyz"), 3, c.json, true)
                           : group->sendBlob(newBytes("xyz"), 3, c.json, true, false);
        });
        settle();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(logger.count(c.line), 1u);
        EXPECT_EQ(subscriber.count(c.event), eventsBefore + 1);
    }
    EXPECT_EQ(receive(200), "");
    onMain([&] { EXPECT_EQ(group->txTraffic().packets, 0u); });
}

// The size needed grows with the header's own fields: 12 bytes, 4 for each CSRC counted in the low
// bits of the first byte, and with the extension bit 4 more plus 4 for each word it announces. One
// announced word needs 12 + 4 + 4 = 20 bytes, so the 16-byte case fails.
TEST(GroupSendHelpers, IsValidRtpDatagram) {
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
        bool valid;
    } cases[] = {
        {"fixed header", {0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"too short", {0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, false},
        {"version 1", {0x40, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"extension bit, 12 bytes", {0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"empty extension", {0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0x79, 0, 0}, true},
        {"extension words past the end", {0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0x79, 0, 1}, false},
        {"one word extension", {0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0x79, 0, 1, 1, 2, 3, 4}, true},
        {"CSRC past the end", {0x81, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"one CSRC", {0x81, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9}, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Group::isValidRtpDatagram(c.bytes.data(), c.bytes.size()), c.valid) << c.name;
    }
    EXPECT_FALSE(Group::isValidRtpDatagram(nullptr, 0));
}

TEST(GroupSendHelpers, DeserializeRtpHeader) {
    ConfigurationObjects::RtpHeader header;
    // The largest values of 16 and 32 bits must pass unchanged; one more, 65536, is refused below
    // rather than wrapped to 0.
    ASSERT_TRUE(Group::deserializeRtpHeader(R"({"pt":96,"marker":true,"seq":65535,"ssrc":4294967295,"ts":5})",
                                            header));
    EXPECT_EQ(header.pt, 96);
    EXPECT_TRUE(header.marker);
    EXPECT_EQ(header.seq, 65535);
    EXPECT_EQ(header.ssrc, 4294967295u);
    EXPECT_EQ(header.ts, 5u);

    for (const char *bad : {"", "[]", "{", R"({"pt":1.5})", R"({"marker":1})", R"({"seq":65536})",
                            R"({"ssrc":-1})", R"({"ts":"1"})"}) {
        ConfigurationObjects::RtpHeader untouched;
        EXPECT_FALSE(Group::deserializeRtpHeader(bad, untouched)) << bad;
        EXPECT_EQ(untouched.pt, -1) << bad;
    }
}

namespace ConfigurationObjects {
// Declares the specialization before its first use. Without it the call below would instantiate
// the primary template instead of using the table defined with the record elsewhere.
template <> const RecordTable<RtpHeader> &recordTable<RtpHeader>();
} // namespace ConfigurationObjects

// The header of a raw RTP send takes the keys of the RtpHeader record, each
// strictly: a value of another type under any of them refuses the send, so
// a key the send reads under another name than the record's shows here.
TEST(GroupSendHelpers, EveryKeyOfTheRtpHeaderRecordIsReadStrictly) {
    const auto &table = ConfigurationObjects::recordTable<ConfigurationObjects::RtpHeader>();
    std::size_t keys = 0;
    for (const auto &entry : table) {
        if (entry.key == nullptr) continue;
        ++keys;
        // A string is the wrong type under each of the five keys, four numbers and one flag, so
        // one text serves for all.
        const std::string wrong = nlohmann::json({{entry.key, "x"}}).dump();
        ConfigurationObjects::RtpHeader header;
        EXPECT_FALSE(Group::deserializeRtpHeader(wrong, header)) << wrong;
    }
    // Guards against a table that is empty or has grown: the loop alone would pass with no keys at
    // all.
    EXPECT_EQ(keys, 5u);
}

TEST(GroupSendHelpers, BuildEventParamsJson) {
    // No parameters at all become null, unreadable ones an empty object. Keys come back in
    // alphabetical order, because the JSON library sorts them, so the text need not match the
    // caller's own.
    EXPECT_EQ(Group::buildEventParamsJson(""), R"({"params":null})");
    EXPECT_EQ(Group::buildEventParamsJson(R"({"b":1,"a":[true]})"), R"({"params":{"a":[true],"b":1}})");
    EXPECT_EQ(Group::buildEventParamsJson("not json"), R"({"params":{}})");
}

// ---- presence ----

TEST_F(GroupSendFixture, PresenceGoesOutWhileConnectedAndAsksForAnnouncementsOnce) {
    SendProbe *group = createGroup(presenceGroupJson("p1"));
    ASSERT_NE(group, nullptr);
    attachUdp(group);
    // A UDP connection alone is not enough: sendPresence goes by the path and the state, which are
    // set by hand below, and before that it sends nothing.
    onMain([&] { group->sendPresence(); });  // not connected yet
    EXPECT_EQ(receive(200), "");

    onMain([&] {
        group->activePath_ = Group::kPathDirect;
        group->directState_ = Group::kStateConnected;
        group->sendPresence();
        group->sendPresence();
    });
    // Two sends, two datagrams: the first asks receivers to announce themselves, the second no
    // longer does, with nothing else changed in between.
    for (bool announce : {true, false}) {
        const std::string wire = receive();
        ASSERT_FALSE(wire.empty());
        EXPECT_EQ(wire.back(), '\0');  // the text travels with its terminating zero
        const nlohmann::json descriptor = nlohmann::json::parse(wire.c_str());
        EXPECT_EQ(descriptor["announceOnReceive"], announce);
        // An interval of 30 s gives 30 * 1.5 * 1.05 = 47.25 and one of 31 s gives 48.825; the
        // bounds take this in whole seconds, from 48 to 50.
        const uint32_t ts = descriptor["ts"];
        const uint32_t nextUpdate = descriptor["nextUpdate"];
        // 30 s interval plus under 1 s of spread, stretched by half and 5 %.
        EXPECT_GE(nextUpdate, ts + 48u);
        EXPECT_LE(nextUpdate, ts + 50u);
    }
    onMain([&] {
        // The state was set without a join, so it is put back before the fixture takes the group
        // down.
        group->activePath_ = Group::kPathNone;
        group->directState_ = Group::kStateDown;
    });
}
