/*
 * Checks RTP packets byte by byte: building them, reading their header extensions, decoding their
 * payload and passing them through a cipher. A packet is built in two steps, buildSkeleton for the
 * space and payload and then buildHeader, or filled from received bytes with load. The extension
 * readers work on raw bytes and return 0 for anything that does not match or fit, 1 for a group
 * extension and 2 for a blob one. Decoding skips header, CSRC list and extension and leaves
 * samples in the packet, which consumeDecodedAudio then uses up. Many tests build one good packet
 * and damage a copy of it, so that a single change explains each refusal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/rtp_header_extension.h"
#include "shared/transformer.h"
#include "support/local_packet_allocator.h"
#include "tavrix/codecs/i_decoder.h"
#include "tavrix/codecs/rtp_packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes, so the result stays valid when the packet is rebuilt or transformed later.
Bytes bytesOf(RtpPacket &packet) { return Bytes(packet.data(), packet.data() + packet.length()); }

// Shorter text is filled up with zeros and longer text is cut to the field size, so the builder
// can read a whole field.
Bytes aliasField(const std::string &text) {
    Bytes field(kHdrExtAliasSize, 0);
    memcpy(field.data(), text.data(), std::min(text.size(), field.size()));
    return field;
}

// Sixteen different values, so a shifted or shortened copy cannot compare equal.
const uint8_t kNodeId[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                             0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// A packet built the way senders build one: skeleton, then header.
Bytes buildPacket(RtpPacket &packet, const Bytes &extension, uint16_t profile, const Bytes &payload) {
    // The skeleton has to be told the extension length, because that decides where the payload
    // goes. buildHeader must then get the same length.
    EXPECT_TRUE(packet.buildSkeleton(extension.size(), payload.empty() ? nullptr : payload.data(), payload.size()));
    EXPECT_TRUE(packet.buildHeader(0, true, 0x11223344, 0x0102, 0x0A0B0C0D,
                                   extension.empty() ? nullptr : extension.data(), extension.size(), profile));
    return bytesOf(packet);
}

Bytes groupExtension(uint16_t flags, uint8_t priority, uint8_t fieldFlags, const Bytes &alias, uint16_t tag = 0,
                     uint32_t txId = 0) {
    // The builder writes into a buffer of the largest size and returns the length it used, to
    // which the buffer is then trimmed.
    Bytes out(kHdrExtMaxDataSize, 0);
    uint16_t length = buildHeaderExtension(flags, priority, fieldFlags, alias.empty() ? nullptr : alias.data(),
                                           kNodeId, tag, txId, out.data());
    out.resize(length);
    return out;
}

// The packet is borrowed from the allocator, so allocator is declared first and TearDown releases
// the packet while the allocator still exists.
class RtpPacketTest : public ::testing::Test {
protected:
    void TearDown() override { packet->release(); }
    LocalPacketAllocator allocator;
    RtpPacket *packet = allocator.allocateRtp();
};

TEST_F(RtpPacketTest, FixedHeaderWithoutExtension) {
    Bytes payload = {0xDE, 0xAD};
    Bytes wire = buildPacket(*packet, {}, 0, payload);
    // 0x80 is version 2 with no extension, and the second 0x80 is the marker bit with payload type
    // 0. Sequence number, timestamp and SSRC follow in big-endian order, so the SSRC comes last
    // although it is passed first.
    Bytes expected = {0x80, 0x80, 0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x11, 0x22, 0x33, 0x44, 0xDE, 0xAD};
    EXPECT_EQ(wire, expected);
    EXPECT_EQ(packet->headerLength(), 12u);
    HeaderExtensionInfo info;
    EXPECT_EQ(extractHeaderExtension(wire.data(), wire.size(), info), 0);
}

TEST_F(RtpPacketTest, AliasOnlyExtensionLayout) {
    Bytes extension = groupExtension(0, 5, kHdrExtFieldAlias, aliasField("AB"));
    ASSERT_EQ(extension.size(), 24u);
    Bytes wire = buildPacket(*packet, extension, kGroupHeaderExtensionProfile, {0x55});
    // 12 header bytes, 4 for the extension header, 24 of extension data and 1 of payload. The
    // length field counts 4-byte words, so 24 bytes are written as 6.
    ASSERT_EQ(wire.size(), 41u);
    EXPECT_EQ(wire[0], 0x90);
    EXPECT_EQ(Bytes(wire.begin() + 12, wire.begin() + 16), (Bytes{0x07, 0x78, 0x00, 0x06}));
    // Two bytes of flags, the priority and the field flags come before the alias, which fills
    // bytes 4 to 19. The last four bytes are zero.
    Bytes data = {0x00, 0x00, 5, 0x01, 0x41, 0x42};
    data.resize(24, 0);
    EXPECT_EQ(Bytes(wire.begin() + 16, wire.begin() + 40), data);
    EXPECT_EQ(wire[40], 0x55);
    EXPECT_EQ(packet->headerLength(), 40u);
}

TEST_F(RtpPacketTest, ExtensionLengthsRoundUpToWholeWords) {
    struct Case {
        size_t extensionLength;
        size_t payloadOffset;
        uint8_t words;
    };
    // 35 bytes round up to 9 words, so the payload starts at 16 + 36 = 52. The packet is reused,
    // and the case of 46 bytes comes before the case of 1, so bytes 17 to 19 held 0xEE just before
    // they must read zero.
    for (Case c : {Case{35, 52, 9}, Case{4, 20, 1}, Case{46, 64, 12}, Case{1, 20, 1}}) {
        Bytes extension(c.extensionLength, 0xEE);
        Bytes wire = buildPacket(*packet, extension, 0x1234, {0x77});
        SCOPED_TRACE(c.extensionLength);
        ASSERT_EQ(wire.size(), c.payloadOffset + 1);
        EXPECT_EQ(wire[15], c.words);
        EXPECT_EQ(wire[c.payloadOffset], 0x77);
        // The rounding bytes are zero, not left over from earlier contents.
        for (size_t i = 16 + c.extensionLength; i < c.payloadOffset; ++i) {
            EXPECT_EQ(wire[i], 0) << i;
        }
    }
}

TEST(HeaderExtensionTest, DeclaredLengthsByFields) {
    struct Case {
        uint8_t fieldFlags;
        uint16_t length;
    };
    // Without fields the length is the 4 leading bytes. With fields it is those 4, the fields and
    // 4 more: the tag gives 4 + 2 + 4 = 10, and all four give 4 + 16 + 16 + 2 + 4 + 4 = 46.
    for (Case c : {Case{0, 4}, Case{kHdrExtFieldAlias, 24}, Case{kHdrExtFieldNodeId, 24},
                   Case{kHdrExtFieldSubchannelTag, 10}, Case{kHdrExtFieldTxId, 12}, Case{0x0F, 46}}) {
        Bytes out(kHdrExtMaxDataSize, 0);
        EXPECT_EQ(buildHeaderExtension(0, 0, c.fieldFlags, aliasField("x").data(), kNodeId, 0, 0, out.data()),
                  c.length)
            << int(c.fieldFlags);
    }
}

TEST_F(RtpPacketTest, AllFourFieldsRoundTripAsTwelveWords) {
    Bytes extension = groupExtension(kHdrExtFlagEmergency | kHdrExtFlagStart, 7, 0x0F, aliasField("Unit 12 "), 0xBEEF,
                                     0xCAFEF00D);
    ASSERT_EQ(extension.size(), 46u);
    Bytes wire = buildPacket(*packet, extension, kGroupHeaderExtensionProfile, {1, 2, 3});
    // 46 bytes round up to 48, which is 12 words.
    EXPECT_EQ(wire[15], 12);
    HeaderExtensionInfo info;
    ASSERT_EQ(extractHeaderExtension(wire.data(), wire.size(), info), 1);
    EXPECT_EQ(info.valid, 1);
    EXPECT_EQ(info.flags, kHdrExtFlagEmergency | kHdrExtFlagStart);
    EXPECT_EQ(info.priority, 7);
    EXPECT_EQ(info.fieldFlags, 0x0F);
    // Trailing spaces are not sent; the reader pads with spaces.
    EXPECT_EQ(std::string(info.alias, 16), "Unit 12         ");
    EXPECT_EQ(memcmp(info.nodeId, kNodeId, 16), 0);
    EXPECT_EQ(info.subchannelTag, 0xBEEF);
    EXPECT_EQ(info.txId, 0xCAFEF00Du);
}

TEST_F(RtpPacketTest, AliasSpecializerTravelsAfterTheAliasText) {
    Bytes alias = aliasField("AB");
    // Byte 2 stays zero and ends the text; the two bytes after it carry the specializer, high byte
    // first, giving 0x1234.
    alias[3] = 0x12;
    alias[4] = 0x34;
    Bytes extension = groupExtension(kHdrExtFlagRxMuteSpc, 0, kHdrExtFieldAlias, alias);
    Bytes field(extension.begin() + 4, extension.begin() + 20);
    Bytes expectedField = {'A', 'B', 0x00, 0x12, 0x34};
    expectedField.resize(16, 0);
    EXPECT_EQ(field, expectedField);

    Bytes wire = buildPacket(*packet, extension, kGroupHeaderExtensionProfile, {});
    HeaderExtensionInfo info;
    ASSERT_EQ(extractHeaderExtension(wire.data(), wire.size(), info), 1);
    // The reader stops the text at the zero byte and pads from there, so the specializer bytes do
    // not leak into the alias.
    EXPECT_EQ(std::string(info.alias, 16), "AB              ");
    EXPECT_TRUE(info.aliasSpecializerPresent);
    EXPECT_EQ(info.aliasSpecializer, 0x1234);
}

TEST_F(RtpPacketTest, SixteenByteAliasCarriesNoSpecializer) {
    // The text fills all sixteen bytes, which leaves no room for a terminating zero and a value
    // behind it.
    Bytes wire = buildPacket(*packet, groupExtension(0, 0, kHdrExtFieldAlias, aliasField("ABCDEFGHIJKLMNOP")),
                             kGroupHeaderExtensionProfile, {});
    HeaderExtensionInfo info;
    ASSERT_EQ(extractHeaderExtension(wire.data(), wire.size(), info), 1);
    EXPECT_EQ(std::string(info.alias, 16), "ABCDEFGHIJKLMNOP");
    EXPECT_FALSE(info.aliasSpecializerPresent);
}

TEST_F(RtpPacketTest, UnflaggedExtensionOfFiveWordsCarriesAnAlias) {
    // The field flags in byte 3 are zero, yet 20 bytes are exactly the 4 leading bytes and a
    // 16-byte alias. The reader goes by that size and reports the alias flag itself.
    Bytes extension = {0x00, 0x02, 3, 0x00, 'Z', 'u', 0};
    extension.resize(20, 0);
    Bytes wire = buildPacket(*packet, extension, kGroupHeaderExtensionProfile, {});
    HeaderExtensionInfo info;
    ASSERT_EQ(extractHeaderExtension(wire.data(), wire.size(), info), 1);
    EXPECT_EQ(info.fieldFlags, kHdrExtFieldAlias);
    EXPECT_EQ(info.flags, kHdrExtFlagEnd);
    EXPECT_EQ(std::string(info.alias, 2), "Zu");
}

TEST(HeaderExtensionTest, CsrcListMovesExtensionAndPayload) {
    Bytes ext = groupExtension(0, 9, kHdrExtFieldTxId, {}, 0, 0x01020304);
    RtpPacket plain;
    Bytes base = buildPacket(plain, ext, kGroupHeaderExtensionProfile, {0x99});
    // Same packet with two CSRCs inserted after the fixed header.
    Bytes withCsrc(base.begin(), base.begin() + 12);
    // The low four bits of the first byte count the CSRCs, so 0x90 becomes 0x92. Each entry takes
    // 4 bytes, which moves the extension and the payload by 8.
    withCsrc[0] |= 0x02;
    withCsrc.insert(withCsrc.end(), {1, 1, 1, 1, 2, 2, 2, 2});
    withCsrc.insert(withCsrc.end(), base.begin() + 12, base.end());
    HeaderExtensionInfo info;
    ASSERT_EQ(extractHeaderExtension(withCsrc.data(), withCsrc.size(), info), 1);
    EXPECT_EQ(info.txId, 0x01020304u);
    EXPECT_EQ(info.priority, 9);
    RtpPacket moved;
    ASSERT_TRUE(moved.load(withCsrc.data(), withCsrc.size()));
    // The header length covers the CSRC list and the extension: 12 + 4 + 12 = 28 before, 36 now.
    EXPECT_EQ(moved.headerLength(), plain.headerLength() + 8);
    EXPECT_EQ(moved.data()[moved.headerLength()], 0x99);
}

TEST(HeaderExtensionTest, GroupReaderRefusesWhatDoesNotMatchOrFit) {
    Bytes ext = groupExtension(0, 1, 0x0F, aliasField("AB"), 1, 2);
    RtpPacket source;
    // 12 + 4 + 48 = 64 bytes with no payload, so the extension ends exactly where the packet does
    // and one missing byte already matters.
    const Bytes good = buildPacket(source, ext, kGroupHeaderExtensionProfile, {});
    HeaderExtensionInfo info;
    ASSERT_EQ(extractHeaderExtension(good.data(), good.size(), info), 1);

    struct Case {
        const char *name;
        size_t length;
        size_t patchAt;
        uint8_t value;
    };
    // Rows that write 0x90 to byte 0 leave it unchanged and test the shortened length alone.
    // Thirteen words need 52 bytes where 48 are left, and 0x9F claims fifteen CSRCs, 60 bytes,
    // where 52 follow the fixed header. Six words are 24 bytes, too few for the fields that are
    // flagged.
    const Case cases[] = {
        {"wrong profile", good.size(), 13, 0x79},
        {"no extension bit", good.size(), 0, 0x80},
        {"zero words", good.size(), 15, 0},
        {"thirteen words", good.size(), 15, 13},
        {"extension runs past the end", good.size() - 1, 0, 0x90},
        {"cut inside the extension header", 14, 0, 0x90},
        {"CSRC list runs past the end", good.size(), 0, 0x9F},
        {"shorter than a header", 11, 0, 0x90},
        // Six words cannot hold alias + node id + tag + id.
        {"fields beyond the declared words", good.size(), 15, 6},
    };
    for (const Case &c : cases) {
        // An exact-size copy, so ASan catches any read beyond `length`.
        Bytes bytes(good.begin(), good.begin() + c.length);
        if (c.patchAt < bytes.size()) {
            bytes[c.patchAt] = c.value;
        }
        auto exact = std::make_unique<uint8_t[]>(bytes.size());
        memcpy(exact.get(), bytes.data(), bytes.size());
        HeaderExtensionInfo out;
        EXPECT_EQ(extractHeaderExtension(exact.get(), bytes.size(), out), 0) << c.name;
        // A refusal must also leave the result marked invalid, for callers that look at the struct
        // and not at the return value.
        EXPECT_EQ(out.valid, 0) << c.name;
    }
    EXPECT_EQ(extractHeaderExtension(nullptr, 0, info), 0);
}

TEST(HeaderExtensionTest, BlobHeaderRoundTripAndRefusals) {
    uint8_t target[16];
    // Differs from the source id, so swapped ids would be noticed.
    memset(target, 0x5A, sizeof(target));
    Bytes ext(kBlobHdrExtDataSize, 0);
    buildBlobHeaderExtension(42, kNodeId, target, ext.data());
    RtpPacket source;
    const Bytes good = buildPacket(source, ext, kBlobHeaderExtensionProfile, {0x01});
    EXPECT_EQ(good[15], 9);
    BlobHeaderInfo info;
    ASSERT_EQ(extractBlobHeaderExtension(good.data(), good.size(), info), 2);
    EXPECT_EQ(info.valid, 1);
    EXPECT_EQ(info.payloadType, 42);
    EXPECT_EQ(memcmp(info.sourceNodeId, kNodeId, 16), 0);
    EXPECT_EQ(memcmp(info.targetNodeId, target, 16), 0);

    struct Case {
        const char *name;
        size_t length;
        size_t patchAt;
        uint8_t value;
    };
    // The word count must be exactly nine: eight words would fit in the packet and are still
    // refused. Byte 16 is the first byte of the extension data and holds the version.
    const Case cases[] = {
        {"eight words", good.size(), 15, 8},     {"ten words", good.size(), 15, 10},
        {"version 2", good.size(), 16, 2},       {"group profile", good.size(), 13, 0x78},
        {"cut inside the data", 40, 0, 0x90},    {"cut inside the extension header", 15, 0, 0x90},
        {"no extension bit", good.size(), 0, 0x80},
    };
    for (const Case &c : cases) {
        Bytes bytes(good.begin(), good.begin() + c.length);
        // There is no range check here, so a new row must keep patchAt below its length.
        bytes[c.patchAt] = c.value;
        auto exact = std::make_unique<uint8_t[]>(bytes.size());
        memcpy(exact.get(), bytes.data(), bytes.size());
        BlobHeaderInfo out;
        EXPECT_EQ(extractBlobHeaderExtension(exact.get(), bytes.size(), out), 0) << c.name;
    }
}

// Returns the payload bytes as samples, so a test sees exactly what reached it.
class EchoDecoder : public IDecoder {
public:
    bool start() override { return true; }
    void stop() override {}
    int32_t getCodecSamplingRate() override { return 8000; }
    int32_t getCodecChannels() override { return 1; }
    int32_t decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) override {
        // Counting calls tells a decoder that was not reached from one that got an empty payload.
        calls += 1;
        seen.assign(payload, payload + payloadBytes);
        // One sample for each payload byte, but no more than the output takes.
        size_t n = std::min<size_t>(payloadBytes, outCapacity);
        for (size_t i = 0; i < n; ++i) {
            out[i] = payload[i];
        }
        return static_cast<int32_t>(n);
    }
    int calls = 0;
    Bytes seen;

protected:
    const char *tag() const override { return "EchoDecoder"; }
};

TEST_F(RtpPacketTest, DecodeHandsThePayloadAfterHeaderAndExtensionToTheDecoder) {
    Bytes ext = groupExtension(0, 0, kHdrExtFieldAlias, aliasField("AB"));
    Bytes wire = buildPacket(*packet, ext, kGroupHeaderExtensionProfile, {10, 20, 30});
    EchoDecoder decoder;
    EXPECT_EQ(packet->decode(&decoder), 3u);
    EXPECT_EQ(decoder.seen, (Bytes{10, 20, 30}));
    EXPECT_EQ(packet->decodedSampleCount(), 3u);
    EXPECT_EQ(packet->remainingSamples(), 3u);
    ASSERT_NE(packet->readPosition(), nullptr);
    EXPECT_EQ(packet->readPosition()[0], 10);
    // The return value is what was really consumed. Of three samples, 2 are taken first, a request
    // for 5 then yields the last 1, and after that 0.
    EXPECT_EQ(packet->consumeDecodedAudio(2), 2u);
    EXPECT_EQ(packet->readPosition()[0], 30);
    EXPECT_EQ(packet->consumeDecodedAudio(5), 1u);
    EXPECT_EQ(packet->remainingSamples(), 0u);
    EXPECT_EQ(packet->consumeDecodedAudio(5), 0u);
}

TEST_F(RtpPacketTest, HeaderRunningPastTheEndDecodesToNothing) {
    Bytes ext = groupExtension(0, 0, kHdrExtFieldAlias, aliasField("AB"));
    const Bytes good = buildPacket(*packet, ext, kGroupHeaderExtensionProfile, {10, 20, 30});
    std::vector<Bytes> bad;
    Bytes longExtension = good;
    // 200 words claim 800 bytes of extension in a packet of 43.
    longExtension[15] = 200;
    bad.push_back(longExtension);
    // The extension data runs from byte 16 to 39, so the cut falls inside it.
    Bytes cutExtension(good.begin(), good.begin() + 30);
    bad.push_back(cutExtension);
    Bytes bigCsrc = good;
    bigCsrc[0] = 0x9F;
    bad.push_back(bigCsrc);
    // Three CSRCs need 12 bytes, and two follow the fixed header.
    Bytes cutCsrc = {0x83, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2};
    bad.push_back(cutCsrc);
    EchoDecoder decoder;
    for (const Bytes &bytes : bad) {
        // A previous decode's samples must not survive a failed one.
        std::vector<int16_t> old(4, 1);
        packet->setDecodedAudio(old.data(), old.size());
        // load accepts these packets because they have at least twelve bytes; the lengths inside
        // the header are checked by decode.
        ASSERT_TRUE(packet->load(bytes.data(), bytes.size()));
        EXPECT_EQ(packet->decode(&decoder), 0u);
        EXPECT_EQ(packet->remainingSamples(), 0u);
        EXPECT_EQ(packet->readPosition(), nullptr);
        EXPECT_EQ(packet->decodedAudio().length(), 0u);
    }
    // The packet must be refused before the decoder is called, or the decoder would get a payload
    // outside the buffer.
    EXPECT_EQ(decoder.calls, 0);
}

TEST(RtpPacketLoadTest, RefusesFewerThanTwelveBytesAndDecodesNothingWithoutScratch) {
    RtpPacket packet;
    Bytes eleven(11, 0x80);
    EXPECT_FALSE(packet.load(eleven.data(), eleven.size()));
    // Twelve header bytes and one payload byte, so the 0 from decode is not caused by an empty
    // payload.
    Bytes twelve = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    ASSERT_TRUE(packet.load(twelve.data(), twelve.size()));
    EchoDecoder decoder;
    EXPECT_EQ(packet.decode(&decoder), 0u);
    EXPECT_EQ(packet.decode(nullptr), 0u);
}

TEST(RtpPacketBuildTest, HeaderWithoutSkeletonIsRefused) {
    RtpPacket packet;
    EXPECT_FALSE(packet.buildHeader(0, false, 1, 1, 1, nullptr, 0, 0));
    ASSERT_TRUE(packet.buildSkeleton(0, nullptr, 0));
    // An extension length of 8 with no data is refused. The refusal does not spoil the skeleton,
    // since the matching call below still succeeds.
    EXPECT_FALSE(packet.buildHeader(0, false, 1, 1, 1, nullptr, 8, 0x0778));
    EXPECT_TRUE(packet.buildHeader(0, false, 1, 1, 1, nullptr, 0, 0));
}

// 32 bytes, given to the cipher factories as a length of 256 bits.
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST_F(RtpPacketTest, CipherPassEncryptsTheWholePacketAndDecryptsItBack) {
    Bytes ext = groupExtension(0, 3, kHdrExtFieldAlias, aliasField("AB"));
    const Bytes plain = buildPacket(*packet, ext, kGroupHeaderExtensionProfile, Bytes(160, 0x42));
    auto encryptor = Crypto::newEncryptor(Crypto::kCryptoAes256Cbc, kKey, 256);
    auto decryptor = Crypto::newDecryptor(Crypto::kCryptoAes256Cbc, kKey, 256);
    ASSERT_TRUE(encryptor && decryptor);
    // Reused by both passes, so what encryption leaves in it must not disturb decryption.
    SmartBuffer<unsigned char> scratch;
    ASSERT_TRUE(packet->transform(encryptor.get(), scratch));
    Bytes cipher = bytesOf(*packet);
    EXPECT_GT(cipher.size(), plain.size());
    // The header is encrypted too: nothing readable stays in front.
    EXPECT_NE(Bytes(cipher.begin(), cipher.begin() + 12), Bytes(plain.begin(), plain.begin() + 12));
    ASSERT_TRUE(packet->transform(decryptor.get(), scratch));
    // Comparing the whole vector also checks the length, so whatever encryption added has to be
    // gone again.
    EXPECT_EQ(bytesOf(*packet), plain);
}

TEST_F(RtpPacketTest, CipherFailureLeavesTheBytesAlone) {
    const Bytes plain = buildPacket(*packet, {}, 0, Bytes(20, 0x42));
    SmartBuffer<unsigned char> scratch;
    // A missing transformer is reported as a failure, so a packet cannot pass as encrypted while
    // it is still plain.
    EXPECT_FALSE(packet->transform(nullptr, scratch));
    EXPECT_EQ(bytesOf(*packet), plain);
    // Plain bytes are not a valid cipher text.
    auto decryptor = Crypto::newDecryptor(Crypto::kCryptoAes256Cbc, kKey, 256);
    EXPECT_FALSE(packet->transform(decryptor.get(), scratch));
    // The result may replace the packet's bytes once the cipher has succeeded, not before.
    EXPECT_EQ(bytesOf(*packet), plain);
}

TEST(BlobPacketTest, CipherPassRoundTrip) {
    LocalPacketAllocator allocator;
    BlobPacket *blob = allocator.allocateBlob();
    const Bytes plain = {'2', '7', '5', 'R', 'R'};
    blob->setBytes(plain.data(), plain.size());
    auto encryptor = Crypto::newEncryptor(Crypto::kCryptoChaCha20, kKey, 256);
    auto decryptor = Crypto::newDecryptor(Crypto::kCryptoChaCha20, kKey, 256);
    SmartBuffer<unsigned char> scratch;
    ASSERT_TRUE(blob->transform(encryptor.get(), scratch));
    // ChaCha20 is a stream cipher and needs no padding, so the changed length shows that the
    // transform adds bytes of its own.
    EXPECT_NE(blob->length(), plain.size());
    ASSERT_TRUE(blob->transform(decryptor.get(), scratch));
    EXPECT_EQ(Bytes(blob->data(), blob->data() + blob->length()), plain);
    // There is no fixture here, so the packet is given back by hand before the allocator goes out
    // of scope.
    blob->release();
}

}  // namespace
