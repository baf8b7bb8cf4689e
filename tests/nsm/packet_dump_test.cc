/*
 * Checks how raw datagram bytes are turned into log text: printable input stays text with control
 * bytes escaped, other input becomes hex pairs, and overlong input is cut with a marker.
 */
#include "nsm/packet_dump.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const uint8_t *u8(const std::string &text) { return reinterpret_cast<const uint8_t *>(text.data()); }

TEST(PacketDumpTest, TruncateForLog) {
    EXPECT_EQ(nsm::truncateForLog(nullptr, 3, 10), "(empty)");
    EXPECT_EQ(nsm::truncateForLog(u8("abc"), 0, 10), "(empty)");
    // A datagram's CR and LF cannot start a forged line of their own.
    EXPECT_EQ(nsm::truncateForLog(u8("a\tb\r\n"), 5, 10), "a\tb\\x0d\\x0a");
    EXPECT_EQ(nsm::truncateForLog(u8("abcdef"), 6, 3), "abc\n... (truncated)");
    // The limit counts input bytes, not characters written: three bytes under a limit of 2 give
    // "01 AB" and the marker.
    std::string binary("\x01\xAB\x7F", 3);
    EXPECT_EQ(nsm::truncateForLog(u8(binary), 3, 10), "01 AB 7F");
    EXPECT_EQ(nsm::truncateForLog(u8(binary), 3, 2), "01 AB ... (truncated)");
}

TEST(PacketDumpTest, DescribePayload) {
    EXPECT_EQ(nsm::describePayload(""), "(empty)");
    EXPECT_EQ(nsm::describePayload("plain text"), "plain text");
    EXPECT_EQ(nsm::describePayload("text\r\nforged line"), "text\\x0d\\x0aforged line");
    EXPECT_EQ(nsm::describePayload(std::string("\x00\x01", 2)), "00 01");
    // The explicit length keeps the trailing zero bytes, which a plain literal would lose at the
    // first one.
    std::string message("ZVNS\x01\x01\x00\x00\x00\x00", 10);
    EXPECT_EQ(nsm::describePayload(message), "{\n  \"i\": \"\",\n  \"r\": []\n}");
}

}  // namespace
