/*
 * These tests cover the path of an id from 16 bytes to braced text and back, along with
 * generation, the null check and ordering. One sample, held as bytes and as text, serves as the
 * reference for formatting and parsing.
 */
#include "foundation/utils_uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {
const uint8_t kSample[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                             0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
const char kSampleText[] = "{01234567-89ab-cdef-f0e1-d2c3b4a59687}";
}  // namespace

// Bytes are printed in the order they are stored; the first three groups are not byte-swapped as
// they would be for a little-endian GUID structure.
TEST(UtilsUuid, TextIsBracedLowerCaseInMemoryOrder) {
    std::string text;
    ASSERT_TRUE(Utils::uuidToString(kSample, text));
    EXPECT_EQ(text, kSampleText);
    std::string same;
    ASSERT_TRUE(Utils::uuidToText(kSample, same));
    EXPECT_EQ(same, text);
}

TEST(UtilsUuid, GeneratedIdsAreVersion4AndParseBack) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string text = Utils::generateUuid();
        ASSERT_EQ(text.size(), Utils::kUuidTextLength);
        EXPECT_EQ(text.front(), '{');
        EXPECT_EQ(text.back(), '}');
        // Counting the opening brace, index 15 starts the third group and holds the version digit.
        // Index 20 starts the fourth, whose top two bits must be 10, hence 8, 9, a or b.
        EXPECT_EQ(text[15], '4');
        EXPECT_NE(std::string("89ab").find(text[20]), std::string::npos) << text;
        uint8_t bytes[16];
        ASSERT_TRUE(Utils::parseUuid(text.c_str(), bytes));
        EXPECT_FALSE(Utils::isNullUuid(bytes));
        std::string back;
        Utils::uuidToString(bytes, back);
        EXPECT_EQ(back, text);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(UtilsUuid, ParseTable) {
    struct Case {
        const char *text;
        bool ok;
    };
    // Length decides first: only 36 or 38 characters can pass. The colon row matters because ":"
    // directly follows "9" in ASCII, where a loose digit test would let it in.
    const Case cases[] = {
        {kSampleText, true},
        {"01234567-89AB-CDEF-F0E1-D2C3B4A59687", true},      // 36, upper case
        {"01234567x89abxcdefxf0e1xd2c3b4a59687", true},      // separators not examined
        {"01234567-89ab-cdef-f0e1-d2c3b4a59687XY", true},    // 38 without brace: first 36 used
        {"{01234567-89ab-cdef-f0e1-d2c3b4a59687]", false},   // brace not closed
        {"{1234567-89ab-cdef-f0e1-d2c3b4a59687}", false},    // 37
        {"{01234567-89ab-cdef-f0e1-d2c3b4a596}", false},     // 36 starting with a brace
        {"0123456g-89ab-cdef-f0e1-d2c3b4a59687", false},     // not hex
        {"01:34567-89ab-cdef-f0e1-d2c3b4a59687", false},     // a colon inside a group
        {"", false},
        {nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        uint8_t out[16];
        // The filler is not zero, so the null check below proves that a failed parse clears the
        // output.
        memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(Utils::parseUuid(c.text, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(memcmp(out, kSample, 16), 0);
        } else {
            EXPECT_TRUE(Utils::isNullUuid(out));  // never a partial id
        }
    }
}

TEST(UtilsUuid, NullCheckAndOrdering) {
    uint8_t zero[16] = {};
    EXPECT_TRUE(Utils::isNullUuid(zero));
    EXPECT_FALSE(Utils::isNullUuid(kSample));
    uint8_t other[16];
    memcpy(other, kSample, 16);
    EXPECT_EQ(uuidCompare(kSample, other), 0);
    // Only the last byte differs, so the comparison has to reach the end.
    other[15] = 0xFF;
    EXPECT_LT(uuidCompare(kSample, other), 0);
    EXPECT_GT(uuidCompare(other, kSample), 0);
    EXPECT_LT(uuidCompare(zero, kSample), 0);
    // A null pointer sorts before even the all-zero id, and two null pointers are equal.
    EXPECT_LT(uuidCompare(nullptr, zero), 0);
    EXPECT_EQ(uuidCompare(nullptr, nullptr), 0);
}
