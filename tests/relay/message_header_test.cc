/*
 * Checks the relay's 10 byte message header: building a frame, judging a header and changing its
 * byte order. Frames are built and read in host order and turned in place before they are sent,
 * while isValid() expects a header already in network order.
 */
#include "relay/message_header.h"

#include <gtest/gtest.h>

#include <vector>

namespace ProtocolUtils {
namespace {

TEST(MessageHeaderTest, MediaFrameInNetworkOrder) {
    std::vector<unsigned char> media(100, 0x5A);
    std::vector<unsigned char> frame(media.size() + 12);
    // The 12 bytes ahead of the media are the header and a 2 byte stream id. The length counts the
    // id too: 100 + 2 = 102, or 0x66 below.
    buildFrame(frame.data(), 0, kOpForwardStreamMessage, 0, media.data(), media.size(), 0x1234);
    EXPECT_EQ(readHeader(frame.data()).length, 102);  // host order until a carrier writes it
    frameToNetworkOrder(frame.data());
    const std::vector<unsigned char> expected = {0x01, 0x00, 0x00, 0x09, 0x00, 0x00,
                                                 0x00, 0x00, 0x00, 0x66, 0x12, 0x34};
    EXPECT_EQ(std::vector<unsigned char>(frame.begin(), frame.begin() + 12), expected);
    EXPECT_EQ(frame[12], 0x5A);
    EXPECT_EQ(frame[111], 0x5A);
}

TEST(MessageHeaderTest, ValidityChecks) {
    struct Case {
        uint8_t version;
        uint16_t length;
        bool valid;
        const char *error;
    };
    const Case cases[] = {
        {1, 0, true, ""},
        {1, 31744, true, ""},
        {1, 31745, false, "invalid payload size"},
        {2, 10, false, "invalid protocol version"},
        {2, 40000, false, "invalid protocol version"},  // the version is checked first
    };
    for (const Case &c : cases) {
        MessageHeader header{c.version, 0, kOpHello, 7, c.length};
        header.toNetworkOrder();
        std::string error;
        EXPECT_EQ(header.isValid(error), c.valid) << c.length;
        EXPECT_EQ(error, c.error);
    }
}

TEST(MessageHeaderTest, HostAndNetworkOrderRoundTrip) {
    // Each byte of the multi-byte fields is different, so a field left unswapped or written at the
    // wrong offset shows.
    MessageHeader header{1, 0, 0x0102, 0x03040506, 0x0708};
    unsigned char bytes[kMessageHeaderBytes];
    writeHeader(bytes, header);
    frameToNetworkOrder(bytes);
    const unsigned char expected[] = {1, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, memcmp(bytes, expected, sizeof(bytes)));
    frameToHostOrder(bytes);
    MessageHeader back = readHeader(bytes);
    EXPECT_EQ(back.op, 0x0102);
    EXPECT_EQ(back.id, 0x03040506u);
    EXPECT_EQ(back.length, 0x0708);
}

}  // namespace
}  // namespace ProtocolUtils
