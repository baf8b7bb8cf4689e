/*
 * Checks the hex, Base64, byte inversion, CRC and SHA-256 helpers against fixed expected values.
 * Text goes in or comes out as plain strings, while raw bytes are passed with an explicit length.
 * Empty and null input is covered beside the ordinary cases, since several helpers answer it with
 * an empty result or a starting value.
 */
#include "foundation/utils_encoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

TEST(UtilsHex, BinaryToHexAndDump) {
    const uint8_t bytes[] = {0x0A, 0xFF};
    EXPECT_EQ(Utils::binaryToHex(bytes, 2), "0AFF");
    // The separator goes between bytes only, so a single byte gets none, and a separator of 0
    // leaves it out.
    EXPECT_EQ(Utils::binaryToHexDump(bytes, 2, ':'), "0A:FF");
    EXPECT_EQ(Utils::binaryToHexDump(bytes, 2, 0), "0AFF");
    EXPECT_EQ(Utils::binaryToHexDump(bytes, 1, ':'), "0A");
    EXPECT_EQ(Utils::binaryToHexDump(bytes, 0, ':'), "");
    EXPECT_EQ(Utils::binaryToHex(nullptr, 4), "");
}

TEST(UtilsHex, IsHexStringTable) {
    struct Case {
        const char *text;
        size_t length;
        bool ok;
    };
    // Only the first length characters are judged, so A1B2zz passes with 4, while A1:b2 fails with
    // 3 because A1: ends in a colon. A length beyond the end of the text fails too.
    const Case cases[] = {
        {"A1B2", 4, true},   {"a1:b2", 5, true},  {"00", 2, true},     {"A1B", 3, false},
        {"A1:", 3, false},   {":A1", 3, false},   {"G0", 2, false},    {"", 0, false},
        {"A1", 0, false},    {"A1", 4, false},    {"a1::b2", 6, false}, {"A1B2zz", 4, true},
        {"A1:b2", 3, false}, {nullptr, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(Utils::isHexString(c.text, c.length), c.ok);
    }
}

TEST(UtilsHex, HexToBinarySkipsColonsAndCountsBytes) {
    struct Case {
        const char *text;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"0a1B", {0x0A, 0x1B}},
        {"a1:b2", {0xA1, 0xB2}},
        {"DE:AD:be:ef", {0xDE, 0xAD, 0xBE, 0xEF}},
        {"0a1", {}},
        {"", {}},
        {"zz", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[16];
        // No expected byte is 0x55, so a byte that is counted but never written shows up in the
        // comparison.
        memset(out, 0x55, sizeof(out));
        size_t n = Utils::hexToBinary(c.text, out);
        ASSERT_EQ(n, c.bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes);
    }
    uint8_t out[4];
    EXPECT_EQ(Utils::hexToBinary(nullptr, out), 0u);
    // The length counts characters of text, not bytes: 4 takes A1B2 and leaves C3 alone.
    EXPECT_EQ(Utils::hexToBinaryWithLength("A1B2C3", 4, out), 2u);
    EXPECT_EQ(out[1], 0xB2);
}

TEST(UtilsBase64, EncodeTable) {
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {"hello!?", "aGVsbG8hPw=="}};
    for (const Case &c : cases) {
        EXPECT_EQ(Utils::base64Encode(c.in, strlen(c.in)), c.out) << c.in;
    }
    // These bytes split into the six-bit values 62, 63 and 60, which reach the two
    // non-alphanumeric characters of the alphabet and need one padding sign.
    const uint8_t high[] = {0xFB, 0xFF};
    EXPECT_EQ(Utils::base64Encode(high, 2), "+/8=");
}

TEST(UtilsBytes, InvertTwiceRestoresAnyLength) {
    std::vector<uint8_t> data(200);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    // The lengths sit on both sides of 64 and beyond 128, where code working in blocks would have
    // to handle a remainder.
    for (size_t length : {0u, 1u, 63u, 64u, 65u, 130u}) {
        std::vector<uint8_t> copy(data.begin() + 1, data.begin() + 1 + length);  // unaligned start
        Utils::invertBytes(copy.data(), copy.size());
        for (size_t i = 0; i < length; ++i) {
            ASSERT_EQ(copy[i], static_cast<uint8_t>(~data[i + 1])) << length << " at " << i;
        }
        Utils::invertBytes(copy.data(), copy.size());
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), data.begin() + 1));
    }
}

TEST(UtilsChecksum, Crc16CcittFalse) {
    EXPECT_EQ(Utils::crc16Ccitt("123456789", 9), 0x29B1);
    EXPECT_EQ(Utils::crc16Ccitt("", 0), 0xFFFF);
    // Null input gives the starting value, like empty input, whatever length is passed.
    EXPECT_EQ(Utils::crc16Ccitt(nullptr, 5), 0xFFFF);
    const uint8_t zero = 0;
    EXPECT_EQ(Utils::crc16Ccitt(&zero, 1), 0xE1F0);
}

TEST(UtilsDigest, Sha256HexUpperCase) {
    EXPECT_EQ(Utils::sha256Hex("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_EQ(Utils::sha256Hex(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    // The explicit length keeps the zero byte in the input. Only the size is checked: 32 digest
    // bytes make 64 hex digits.
    EXPECT_EQ(Utils::sha256Hex(std::string("a\0b", 3)).size(), 64u);
}
