// The relay link's shared-key UDP path and its other control exchanges
// against the relay stand-in and a relay UDP end on 127.0.0.1: the offer
// (op 16) and its faults, the switches (ops 17 and 18), media both ways as
// datagrams, the round trip's UDP receipt report, and the identity proof
// (op 24 answered by op 25).

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "foundation/utils_encoding.h"
#include "media/buffer_pool.h"
#include "media/referenced_buffer.h"
#include "relay/leaf.h"
#include "shared/crypto_keys.h"
#include "support/leaf_recorders.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/relay_stand_in.h"
#include "support/shared_key_udp_relay.h"

namespace {

// Plays the relay's side against a real link: control frames go in over the TLS connection,
// datagrams over a shared-key UDP end, and the results are read from the frames and datagrams
// received, the recorders and the log. A UDP run has a fixed order: the link comes up, an op 16
// offer starts five probes, an answered probe makes the link send op 17, and the relay's own op 17
// then moves the upload to UDP until op 18 moves it back. The identity tests use the same
// connection with UDP streaming disabled. This password goes into the offers and into the UDP
// ends, and both sides need the same one.
const char kStreamingPassword[] = "a1f21ceeaab95adb242958711c60b9f0";

// Builds the JSON by joining strings without any escaping, which works because the values are
// integers and a plain hexadecimal password. The session id given here is the one that probes and
// media datagrams must carry.
std::string offer(uint16_t port, int sessionId = 9, int cryptoType = 1, int ivBytes = 0) {
    return "{\"address\":\"\",\"bytesInIvField\":" + std::to_string(ivBytes) +
           ",\"cryptoType\":" + std::to_string(cryptoType) +
           ",\"keepaliveIntervalSecs\":15,\"lastCtr\":0,\"port\":" + std::to_string(port) +
           ",\"sessionId\":" + std::to_string(sessionId) + ",\"streamingPwd\":\"" + kStreamingPassword + "\"}";
}

// Configures a link for one relay entry but does not start it, so that a test can register streams
// first. A relay, UDP end or clock it uses must be declared before it, so that they are still
// there when the destructor stops the link.
struct UdpLink {
    explicit UdpLink(uint16_t relayPort, bool enabled = true, IMonotonicClock *clock = nullptr,
                     bool verifyPeer = true, int32_t transactionTimeoutMs = 5000)
        : link(&events, nullptr, "{device}", "node-1", nullptr, clock) {
        ConfigurationObjects::EngineNetworkingZpUdpStreaming settings;
        settings.enabled = enabled;
        link.setUdpStreaming(settings);
        ConfigurationObjects::Zuvanpoint entry = relayEntry(relayPort, 2, transactionTimeoutMs);
        entry.verifyPeer = verifyPeer;
        link.setCluster(relayCluster({entry}));
    }
    // Stops the link on every way out of a test, including the early return of a failed ASSERT,
    // while the recorders and the pool still exist.
    ~UdpLink() { link.stop(); }
    LeafEventRecorder events;
    StreamRecorder stream;
    BufferPool pool;
    // Declared last: members are built in declaration order, so the recorder exists when its
    // address is handed over, and the link is destroyed before the recorders and the pool.
    Leaf link;
};

// Checks a SHA-256 signature over the material with the public key taken from the certificate
// itself. It therefore proves that the two belong together, not whose certificate it is; callers
// compare the certificate separately. An unreadable certificate gives false.
bool signatureValid(const std::string &certificatePem, const std::string &material, const std::string &hex) {
    // The extra byte keeps the buffer non-empty even for an empty text; the next line cuts it to
    // the number of bytes really decoded.
    std::vector<uint8_t> signature(hex.size() / 2 + 1);
    signature.resize(Utils::hexToBinary(hex.c_str(), signature.data()));
    BIO *bio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    X509 *certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (certificate == nullptr) return false;
    // A borrowed pointer: the key belongs to the certificate, so it is not freed here and the
    // certificate must live until the verification is done.
    EVP_PKEY *key = X509_get0_pubkey(certificate);
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // Compared with 1 because OpenSSL can also report errors as negative values, which would count
    // as true in a plain test.
    const bool valid = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                       EVP_DigestVerify(context, signature.data(), signature.size(),
                                        reinterpret_cast<const unsigned char *>(material.data()),
                                        material.size()) == 1;
    EVP_MD_CTX_free(context);
    X509_free(certificate);
    return valid;
}

// The capture spans the whole test body, from before the first link starts until after the last
// one stops. Lines pile up in it, so a wait can also be met by a line logged earlier or by another
// link of the same test.
class LeafUdpTest : public ::testing::Test {
protected:
    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    LogCapture capture;
};

TEST_F(LeafUdpTest, OfferedUdpPathCarriesMediaBothWaysOnceTheRelayAllowsIt) {
    RelayStandIn relay(certificates.server);
    SharedKeyUdpRelay udp(1, kStreamingPassword, 0);
    UdpLink a(relay.port());
    const uint16_t token = a.link.registerStream(&a.stream, "mission-1", "group-1", "", 0, "", 0, false, 0);
    a.link.start();
    ASSERT_TRUE(waitUntil([&] { return a.stream.connectedCount() == 1; }));

    relay.sendRaw(RelayStandIn::pack(16, 0, offer(udp.port())));
    ASSERT_TRUE(waitUntil([&] { return udp.receivedOfType(1).size() == 5; }));
    const std::vector<SharedKeyUdpRelay::Datagram> probes = udp.receivedOfType(1);
    for (size_t i = 0; i < probes.size(); ++i) {
        EXPECT_EQ(probes[i].session, 9u);
        // Counters start at 1, not 0: the five probes carry 1 to 5.
        EXPECT_EQ(probes[i].counter, i + 1);
    }
    // The answer makes the streamer live: the link tells the relay.
    ASSERT_TRUE(waitUntil([&] { return !relay.framesWithOp(17).empty(); }));
    // A bare ten-byte header: bytes 2 and 3 hold the op big-endian, 0x0011 being 17, and the id
    // and length are zero.
    const std::vector<uint8_t> enable = relay.framesWithOp(17)[0].wire();
    EXPECT_EQ(enable, (std::vector<uint8_t>{1, 0, 0, 0x11, 0, 0, 0, 0, 0, 0}));

    relay.sendRaw(RelayStandIn::pack(17, 0, ""));
    // The link's own op 17 does not move the upload; the relay's does. Without waiting for this
    // line the media below could still leave over TCP.
    ASSERT_TRUE(waitForLog(capture,
                           "stream upload to zp switched from TCP (multiplexed forwardStreamMessage) to UDP (SKU)"));
    const std::vector<uint8_t> rtp = {0x80, 0x08, 0x00, 0x01, 0xAA, 0xBB};
    ReferencedBuffer *buffer = a.pool.acquire(rtp.data(), rtp.size());
    a.link.sendStreamBlob(token, buffer, true);
    buffer->release();
    ASSERT_TRUE(waitUntil([&] { return udp.receivedOfType(0).size() == 1; }));
    // Op, id and length in host order on this path; the token big-endian.
    const std::vector<uint8_t> media = udp.receivedOfType(0)[0].payload;
    // On a little-endian host 9, 0 is op 9, the next four bytes are the id, and 8, 0 is the
    // length: two token bytes plus six of media. The token follows as 0, 7.
    std::vector<uint8_t> expected = {1, 0, 9, 0, 0, 0, 0, 0, 8, 0, 0, 7};
    expected.insert(expected.end(), rtp.begin(), rtp.end());
    EXPECT_EQ(media, expected);
    // The media went out once, as a datagram, with no second copy over TCP.
    EXPECT_TRUE(relay.framesWithOp(9).empty());

    // Media from the relay as a datagram reach the stream.
    std::vector<uint8_t> down = RelayStandIn::pack(1, 9, 0, {0, 7, 0x80, 0x08, 0x00, 0x02});
    udp.send(0, 9, 100, down);
    ASSERT_TRUE(waitUntil([&] { return a.stream.dataCount() == 1; }));
    EXPECT_TRUE(waitForLog(capture, "stream download from zp using UDP (SKU)"));

    relay.sendRaw(RelayStandIn::pack(18, 0, ""));
    ASSERT_TRUE(waitForLog(capture,
                           "stream upload to zp switched from UDP (SKU) to TCP (multiplexed forwardStreamMessage)"));
    buffer = a.pool.acquire(rtp.data(), rtp.size());
    a.link.sendStreamBlob(token, buffer, true);
    buffer->release();
    // No op 9 frame had arrived before, so the single one here is the blob sent after the switch
    // back.
    EXPECT_TRUE(waitUntil([&] { return relay.framesWithOp(9).size() == 1; }));
}

TEST_F(LeafUdpTest, FaultyOffersAndDatagramsAreDroppedWithTheirLines) {
    RelayStandIn relay(certificates.server);
    SharedKeyUdpRelay udp(3, kStreamingPassword, 64);
    UdpLink a(relay.port());
    a.link.start();
    // Op 19 shows that the link is up, so the frames sent next meet a connection that is ready for
    // them.
    ASSERT_TRUE(waitUntil([&] { return !relay.framesWithOp(19).empty(); }));
    relay.sendRaw(RelayStandIn::pack(16, 0, "{not json"));
    EXPECT_TRUE(waitForLog(capture, "handleIncoming_serverMediaStreamingInfo - cannot parse payload"));
    relay.sendRaw(RelayStandIn::pack(16, 0, offer(udp.port(), 9, 3, 64)));
    ASSERT_TRUE(waitUntil([&] { return !relay.framesWithOp(17).empty(); }));
    // A session id of 0 is refused and the running streamer stays.
    relay.sendRaw(RelayStandIn::pack(16, 0, offer(udp.port(), 0, 3, 64)));
    EXPECT_TRUE(waitForLog(capture,
                           "handleIncoming_serverMediaStreamingInfo - invalid parameters received from far-end"));
    // The count is still that of the accepted offer: the refused one started no new round of
    // probes.
    EXPECT_EQ(udp.receivedOfType(1).size(), 5u);

    // Nine bytes are one short of the ten-byte header, so there is no complete length to read.
    udp.send(0, 9, 100, std::vector<uint8_t>(9, 1));
    EXPECT_TRUE(waitForLog(capture, "invalid packet size 9 received via UDP - discarding"));
    
    std::vector<uint8_t> lying = RelayStandIn::pack(1, 9, 0, {0, 7, 1});
    // Byte 9 is part of the header's length field. With 100 in it the header claims far more than
    // the three payload bytes that follow.
    lying[9] = 100;
    udp.send(0, 9, 101, lying);
    EXPECT_TRUE(waitForLog(capture, "----------> invalid payload size via UDP - discarding"));
    // Sent as it stands, without the encryption that send applies, so it fails before any header
    // is looked at.
    udp.sendRaw(std::vector<uint8_t>(40, 0x22));
    EXPECT_TRUE(waitForLog(capture, "decryption failure"));
    // The connection stayed.
    EXPECT_EQ(relay.acceptedCount(), 1);

    // Disabled streaming ignores any offer.
    RelayStandIn other(certificates.server);
    UdpLink b(other.port(), false);
    b.link.start();
    ASSERT_TRUE(waitUntil([&] { return !other.framesWithOp(19).empty(); }));
    other.sendRaw(RelayStandIn::pack(16, 0, offer(udp.port(), 11)));
    EXPECT_TRUE(waitForLog(capture, "ignoring because UDP streaming is disabled"));
}

TEST_F(LeafUdpTest, RoundTripReportsUdpReceiptWithinThreeKeepaliveIntervals) {
    ManualClock clock;
    RelayStandIn relay(certificates.server);
    SharedKeyUdpRelay udp(2, kStreamingPassword, 0);
    UdpLink a(relay.port(), true, &clock);
    a.link.start();
    ASSERT_TRUE(waitUntil([&] { return !relay.framesWithOp(19).empty(); }));
    relay.sendRaw(RelayStandIn::pack(16, 0, offer(udp.port())));
    ASSERT_TRUE(waitUntil([&] { return !relay.framesWithOp(17).empty(); }));
    ASSERT_TRUE(waitUntil([&] { return udp.receivedOfType(1).size() == 5; }));
    // Moving the clock may make further probes due; an answer to one of them would renew the
    // receipt time and spoil the second step.
    udp.setAnswerProbes(false);
    // The five answers have all arrived before the clock moves.
    ASSERT_TRUE(waitForLog(capture, "keepalive response RTT"));
    // The log line proves one answer, not five. A late one would be stamped with the advanced
    // clock and make the receipt look fresher than it is.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The offer's keepalive interval is 15 seconds, so the limit is 45. The steps add up: 40
    // seconds is within it, 46 is past it.
    for (const auto &step : {std::make_pair(40000, true), std::make_pair(6000, false)}) {
        clock.advanceMs(step.first);
        // Emptied before each request, so that the frame at index 0 belongs to this step and not
        // to the one before.
        relay.clearFrames();
        a.link.sendRoundtripRequest();
        ASSERT_TRUE(waitUntil([&] { return !relay.framesWithOp(10).empty(); }));
        const nlohmann::json request = relay.framesWithOp(10)[0].json();
        EXPECT_EQ(request.value("skuUdpRxOk", false), step.second) << request.dump();
        // The time stamp comes and goes with the flag: past the limit the request leaves it out
        // instead of reporting an old one.
        EXPECT_EQ(request.contains("skuUdpLastRxTs"), step.second);
    }
}

TEST_F(LeafUdpTest, IdentityProofIsSignedOnlyForAVerifiedRelay) {
    RelayStandIn relay(certificates.server);
    // UDP streaming is disabled here, as the proof does not depend on it; the 300 is a short
    // transaction time-out that the sleep further down outlasts.
    UdpLink a(relay.port(), false, nullptr, true, 300);
    a.link.start();
    ASSERT_TRUE(waitUntil([&] { return !relay.framesWithOp(19).empty(); }));
    relay.sendRaw(RelayStandIn::pack(24, 0, "{\"material\":\"abc\"}"));
    ASSERT_TRUE(waitUntil([&] { return !relay.framesWithOp(25).empty(); }));
    const RelayStandIn::Frame answer = relay.framesWithOp(25)[0];
    // A non-zero id marks the answer as a transaction of the link's own, which is why the missing
    // reply to it matters below.
    EXPECT_NE(answer.id, 0u);
    const nlohmann::json proof = answer.json();
    EXPECT_EQ(proof["cert"], certificates.group.certificatePem());
    const std::string sig = proof["sig"];
    EXPECT_EQ(sig.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_TRUE(signatureValid(proof["cert"], "abc", sig));
    // Nothing answers op 25: its transaction never times the link out.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    a.link.performHouseKeeping();
    a.link.sendRoundtripRequest();
    ASSERT_TRUE(a.events.waitFor("roundtrip"));
    EXPECT_FALSE(logHas(capture, "transaction timeout"));
    EXPECT_EQ(relay.acceptedCount(), 1);

    relay.sendRaw(RelayStandIn::pack(24, 0, "{\"material\":\"\"}"));
    EXPECT_TRUE(waitForLog(capture, "handleIncoming_peerAuth_Request - no material found"));
    relay.sendRaw(RelayStandIn::pack(24, 0, "[1,"));
    EXPECT_TRUE(waitForLog(capture, "handleIncoming_peerAuth_Request - cannot parse payload"));

    RelayStandIn unchecked(certificates.server);
    // The last argument turns peer verification off, the one condition under which this otherwise
    // valid request goes unsigned.
    UdpLink b(unchecked.port(), false, nullptr, false);
    b.link.start();
    ASSERT_TRUE(waitUntil([&] { return !unchecked.framesWithOp(19).empty(); }));
    unchecked.sendRaw(RelayStandIn::pack(24, 0, "{\"material\":\"abc\"}"));
    EXPECT_TRUE(waitForLog(capture, "handleIncoming_peerAuth_Request - peer not verified, not signing"));
    a.link.sendRoundtripRequest();
    // Still the first proof alone: neither the empty material nor the broken JSON was answered.
    EXPECT_EQ(relay.framesWithOp(25).size(), 1u);
    EXPECT_TRUE(unchecked.framesWithOp(25).empty());
}

// A relay may ask for a proof as often as it likes: the link's identity is
// decoded for the first proof only, and every proof verifies.
TEST_F(LeafUdpTest, IdentityProofsDecodeTheIdentityOnce) {
    constexpr size_t kProofs = 50;
    RelayStandIn relay(certificates.server);
    UdpLink a(relay.port(), false, nullptr, true, 300);
    a.link.start();
    ASSERT_TRUE(waitUntil([&] { return !relay.framesWithOp(19).empty(); }));
    relay.sendRaw(RelayStandIn::pack(24, 0, "{\"material\":\"first\"}"));
    ASSERT_TRUE(waitUntil([&] { return relay.framesWithOp(25).size() == 1; }));
    // Taken after the first answer, so that the one permitted decoding is already behind it. The
    // counter is shared by the process, so nothing else may decode through it before the
    // comparison.
    const uint64_t decodesBefore = Crypto::pemDecodeCount();
    for (size_t i = 1; i < kProofs; ++i) {
        relay.sendRaw(RelayStandIn::pack(24, 0, "{\"material\":\"m" + std::to_string(i) + "\"}"));
    }
    ASSERT_TRUE(waitUntil([&] { return relay.framesWithOp(25).size() == kProofs; }));
    EXPECT_EQ(Crypto::pemDecodeCount() - decodesBefore, 0u);
    const std::vector<RelayStandIn::Frame> answers = relay.framesWithOp(25);
    // Answers are matched to requests by position, so they must arrive in the order asked: answer
    // 7 has to verify against "m7". Index 0 is skipped because it signed "first".
    for (size_t i = 1; i < kProofs; ++i) {
        const nlohmann::json proof = answers[i].json();
        EXPECT_EQ(proof["cert"], certificates.group.certificatePem());
        EXPECT_TRUE(signatureValid(proof["cert"], "m" + std::to_string(i), proof["sig"])) << i;
    }
    // Fifty proofs in a row, none of them replied to, did not cost the link its connection.
    EXPECT_EQ(relay.acceptedCount(), 1);
}

}  // namespace
