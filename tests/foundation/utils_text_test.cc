/*
 * These tests fix the edge behaviour of the text helpers: splitting, trimming, replacing, UTF-8
 * conversion and truncation, key lookup, strict number parsing and log escaping. Most are tables
 * of input and expected output run through a single loop. Where a helper writes through a buffer
 * or reference, the output is filled beforehand with a marker, so that a missing write or a write
 * too far becomes visible. Null input is checked for several helpers and gives an empty or failed
 * result.
 */
#include "foundation/utils_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

using Tokens = std::vector<std::string>;

TEST(UtilsText, SplitDropsEmptyTokens) {
    EXPECT_EQ(Utils::split(",,a,,b,", ",", false), (Tokens{"a", "b"}));
    // With true the same tokens come back in reverse order.
    EXPECT_EQ(Utils::split(",,a,,b,", ",", true), (Tokens{"b", "a"}));
    // Each character of the separator argument splits by itself; it is not matched as a whole
    // string.
    EXPECT_EQ(Utils::split("a/b\\c", "/\\", false), (Tokens{"a", "b", "c"}));
    EXPECT_EQ(Utils::split("", ",", false), Tokens{});
    EXPECT_EQ(Utils::split(",,,", ",", false), Tokens{});
    // With no separators the whole text is one token.
    EXPECT_EQ(Utils::split("abc", "", false), Tokens{"abc"});
}

TEST(UtilsText, TrimBothEnds) {
    struct Case {
        const char *in;
        const char *set;
        const char *out;
    };
    const Case cases[] = {{"  a b  ", " ", "a b"}, {"xxaxx", "x", "a"}, {"   ", " ", ""}, {"", " ", ""},
                          {"\t a\r\n", " \t\r\n", "a"}};
    for (const Case &c : cases) {
        std::string s = c.in;
        EXPECT_EQ(Utils::trim(s, c.set), c.out);
        // The argument itself is trimmed as well as the returned value.
        EXPECT_EQ(s, c.out);
    }
}

TEST(UtilsText, ReplaceAllNeverRescans) {
    EXPECT_EQ(Utils::replaceAll("a${id}b${id}", "${id}", "X"), "aXbX");
    // The search goes on after the inserted text. Looking at it again would find a new "a" each
    // time and never finish.
    EXPECT_EQ(Utils::replaceAll("aaa", "a", "aa"), "aaaaaa");
    // An empty pattern matches nothing and leaves the text as it was.
    EXPECT_EQ(Utils::replaceAll("abc", "", "x"), "abc");
    EXPECT_EQ(Utils::replaceAll("abc", "b", ""), "ac");
    // Only the pair CRLF is turned into a line feed; the lone carriage return at the end stays.
    std::string lines = "a\r\nb\r\n\r\nc\r";
    Utils::normalizeLineEndings(lines);
    EXPECT_EQ(lines, "a\nb\n\nc\r");
}

TEST(UtilsText, MakeSafeName) {
    struct Case {
        const char *in;
        const char *out;
    };
    // Replacement works on bytes, so the two bytes of é give two underscores. The names "." and
    // ".." mean directories and are replaced entirely, while "..." is kept.
    const Case cases[] = {{"a b/c;d", "a_b_c_d"}, {"x,y\\z", "x_y_z"}, {"caf\xC3\xA9", "caf__"}, {"tab\there", "tab_here"},
                          {".", "_"},            {"..", "__"},       {"...", "..."},           {"a.b", "a.b"},
                          {"", ""}};
    for (const Case &c : cases) {
        EXPECT_EQ(Utils::makeSafeName(c.in), c.out) << c.in;
    }
    EXPECT_EQ(Utils::makeSafeName(nullptr), "");
}

TEST(UtilsText, WideToUtf8) {
    EXPECT_EQ(Utils::wideToUtf8(u"Mic (USB)"), "Mic (USB)");
    EXPECT_EQ(Utils::wideToUtf8(u"caf\u00e9 \u20ac"), "caf\xC3\xA9 \xE2\x82\xAC");
    // This character takes two UTF-16 units, which must be joined into one four-byte sequence.
    EXPECT_EQ(Utils::wideToUtf8(u"\U0001F3A4"), "\xF0\x9F\x8E\xA4");
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    // Each unpaired surrogate becomes U+FFFD. The literal is split because a hex escape takes in
    // every hex digit that follows, and "b" is one.
    EXPECT_EQ(Utils::wideToUtf8(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(Utils::wideToUtf8(nullptr), "");
}

TEST(UtilsText, CopyUtf8TruncatedNeverCutsACharacter) {
    // The size counts the terminating zero. With size 4 there is room for three bytes, so "a" plus
    // a three-byte character shrinks to "a".
    struct Case {
        const char *text;
        size_t size;
        const char *expected;
    };
    const Case cases[] = {
        {"abc", 10, "abc"},
        {"abcdef", 4, "abc"},
        {"ab\xC3\xA9", 4, "ab"},            // room for the first byte of é only
        {"ab\xC3\xA9", 5, "ab\xC3\xA9"},
        {"a\xE2\x82\xAC", 4, "a"},          // three-byte € cut after two bytes
        {"a\xF0\x9F\x8E\xA4z", 5, "a"},     // four-byte character
        {"a\xF0\x9F\x8E\xA4z", 6, "a\xF0\x9F\x8E\xA4"},
        {"\x80\x80\x80\x80\x80", 4, "\x80\x80\x80"},  // malformed: cut, stays within
        {"ab\xC3", 3, "ab"},
        {"", 4, ""},
        {"abc", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " size " + std::to_string(c.size));
        char buffer[16];
        memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(Utils::copyUtf8Truncated(buffer, c.text, c.size, true), buffer);
        EXPECT_STREQ(buffer, c.expected);
        // This index stays inside the 16-byte array only while the sizes in the table are below
        // 16.
        EXPECT_EQ(buffer[c.size], '#');  // nothing written past the buffer
    }
    char buffer[8];
    memset(buffer, '#', sizeof(buffer));
    Utils::copyUtf8Truncated(buffer, "abcdefghij", 4, false);
    // With false no terminator is written after the three copied bytes, so the fourth still holds
    // the marker and the buffer must be read by length.
    EXPECT_EQ(std::string(buffer, 4), "abc#");
    Utils::copyUtf8Truncated(buffer, nullptr, 4, true);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(Utils::copyUtf8Truncated(nullptr, "x", 4, true), nullptr);
}

TEST(UtilsText, FindKeyValueInText) {
    // The key matches in any case and even inside a longer word, as "maxage" does in "s-maxage".
    // An unquoted value ends at a comma or semicolon, while quotes let it contain both. A key
    // without "=" counts as found, with an empty value.
    struct Case {
        const char *text;
        const char *key;
        size_t max;
        const char *value;
        bool found;
    };
    const Case cases[] = {
        {"max-age=1800", "max-age", 255, "1800", true},
        {"MAX-AGE = \"30 s\"", "max-age", 255, "30 s", true},
        {"public, max-age=60, must-revalidate", "max-age", 255, "60", true},
        {"s-maxage=10;x", "maxage", 255, "10", true},
        {"k='a,b;c' rest", "K", 255, "a,b;c", true},
        {"k=\"unterminated", "k", 255, "unterminated", true},
        {"k=ab\"c", "k", 255, "ab\"c", true},
        {"k=123456", "k", 3, "123", true},
        {"no key here", "max-age", 255, "", false},
        {"max-age", "max-age", 255, "", true},
        {"max-age:5", "max-age", 255, "", true},
        {"max-age=   ", "max-age", 255, "", true},
        {"=7", "", 255, "7", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char out[256];
        memset(out, 0, sizeof(out));
        // Starting from the opposite of the expected result proves that the call sets the flag in
        // both cases.
        bool found = !c.found;
        size_t n = Utils::findKeyValueInText(c.text, c.key, out, c.max, found);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(n, strlen(c.value));
        // The value is read by the returned length, so the check does not depend on a terminator.
        EXPECT_EQ(std::string(out, n), c.value);
    }
    char out[4];
    bool found = true;
    EXPECT_EQ(Utils::findKeyValueInText(nullptr, "k", out, 4, found), 0u);
    EXPECT_FALSE(found);
    EXPECT_EQ(Utils::findKeyValueInText("k=1", nullptr, out, 4, found), 0u);
}

TEST(UtilsText, SignedParsing) {
    // Leading spaces and one sign are accepted, but the number must then reach the end of the
    // text, so "42 " and "12abc" fail. Values outside 32 bits fail instead of being clamped.
    struct Case {
        const char *text;
        bool ok;
        int32_t value;
    };
    const Case cases[] = {
        {"42", true, 42},           {" 42", true, 42},          {"+7", true, 7},
        {"-15", true, -15},         {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},   {"99999999999", false, 0},  {"12abc", false, 0},
        {"42 ", false, 0},          {"", false, 0},             {"  ", false, 0},
        {"0x10", false, 0},         {"+-1", false, 0},          {nullptr, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        int32_t out = -99;
        EXPECT_EQ(Utils::parseInt(c.text, out), c.ok);
        // The wrapper returns its second argument wherever parseInt fails.
        EXPECT_EQ(Utils::intFromString(c.text, -99), c.ok ? c.value : -99);
        if (!c.ok) {
            EXPECT_EQ(out, -99);  // untouched on failure
        }
    }
}

TEST(UtilsText, UnsignedParsing) {
    // A minus sign is refused even for "-0". The C function strtoul would accept " -1" and wrap it
    // to a huge value.
    struct Case {
        const char *text;
        bool ok;
        uint32_t value;
    };
    const Case cases[] = {
        {"4294967295", true, UINT32_MAX}, {"+5", true, 5},       {" 0", true, 0},
        {" -1", false, 0},                {"-0", false, 0},      {"4294967296", false, 0},
        {"1e3", false, 0},                {"", false, 0},        {nullptr, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        uint32_t out = 7;
        EXPECT_EQ(Utils::parseUnsigned(c.text, out), c.ok);
        EXPECT_EQ(Utils::unsignedFromString(c.text, 7), c.ok ? c.value : 7u);
    }
}

TEST(UtilsText, LogSafeEscapesControlsAndCutsLongText) {
    // Tabs pass through, and other control bytes become \x and two hex digits. The limit applies
    // to input bytes: ten with a limit of 4 leave "6 more bytes".
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    };
    const Case cases[] = {
        {"plain text\twith tab", 200, "plain text\twith tab"},
        {"evil\x1b[2J\r\nforged line", 200, "evil\\x1b[2J\\x0d\\x0aforged line"},
        {std::string("nul\0del\x7f", 8), 200, "nul\\x00del\\x7f"},
        {"abcdefghij", 4, "abcd...[6 more bytes]"},
        // "é" is two bytes: a cut inside it backs up to the character's start.
        {"ab\xc3\xa9z", 3, "ab...[3 more bytes]"},
    };
    for (const Case &c : cases) EXPECT_EQ(Utils::logSafe(c.in, c.max), c.out) << c.in;
    EXPECT_EQ(Utils::logSafe(nullptr, 3), "");
}

// Bytes that do not begin a well-formed character become U+FFFD one by
// one; valid text, multi-byte characters included, stays as it is.
TEST(UtilsText, ValidUtf8ReplacesEachBadByte) {
    const std::string kReplacement = "\xEF\xBF\xBD";
    // Bytes that look well-formed can still be refused: C0 AF would decode to 2F, a slash that
    // needs only one byte, and F4 90 80 80 to 110000, one past the last code point.
    const struct {
        const char *name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"ascii", "dev-1", "dev-1"},
        {"two, three and four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"lone byte", "a\xFF" "b", "a" + kReplacement + "b"},
        {"cut character at the end", "a\xE2\x82", "a" + kReplacement + kReplacement},
        {"overlong slash", "\xC0\xAF", kReplacement + kReplacement},
        {"surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
        {"past U+10FFFF", "\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
        {"zero kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto &c : cases) EXPECT_EQ(Utils::validUtf8(c.text), c.expected) << c.name;
}
