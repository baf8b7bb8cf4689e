// WebSocket framing of the relay link: the encoder's length codings, masking
// and inversion, and the decoder's frames and faults, fed in pieces.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/tcp_ssl_socket_writer.h"
#include "relay/web_socket_frames.h"
#include "support/relay_stand_in.h"

namespace {

TEST(WebSocketFramesTest, LengthCodingsKeyOrderAndInvertedMaskedPayload) {
    struct Case {
        size_t length;
        std::vector<uint8_t> header;
    };
    const uint32_t key = 0x11223344;
    // The second byte is the mask bit 0x80 plus the length: 125 gives 0xFD. From 126 it holds the
    // marker 126 (0xFE) and two big-endian bytes follow; 65536 no longer fits those, so 127 (0xFF)
    // and eight bytes carry it.
    for (const Case &c : {Case{0, {0x82, 0x80}}, Case{125, {0x82, 0xFD}}, Case{126, {0x82, 0xFE, 0x00, 0x7E}},
                          Case{65535, {0x82, 0xFE, 0xFF, 0xFF}},
                          Case{65536, {0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0}}}) {
        std::vector<uint8_t> payload(c.length);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
        std::vector<uint8_t> out;
        WebSocketFrames::encode(WebSocketFrames::kBinaryFrame, payload.data(), payload.size(), true, key, out);
        ASSERT_EQ(out.size(), c.header.size() + 4 + c.length) << c.length;
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.header.size()), c.header) << c.length;
        const uint8_t *keyBytes = out.data() + c.header.size();
        EXPECT_EQ(std::vector<uint8_t>(keyBytes, keyBytes + 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
        for (size_t i = 0; i < c.length; ++i) {
            // Undoes the mask first and the inversion second. The cast is needed because ~ works
            // on a promoted int, whose upper bits would be set and never equal a byte.
            ASSERT_EQ(static_cast<uint8_t>(~(keyBytes[4 + i] ^ keyBytes[i % 4])), payload[i]) << c.length << " " << i;
        }
    }
    // All-zero bytes travel as masked 0xFF.
    const std::vector<uint8_t> zeros(8, 0);
    std::vector<uint8_t> out;
    // With a zero key the mask changes nothing, so the inversion shows by itself. The payload
    // starts at 6, after two header and four key bytes.
    WebSocketFrames::encode(WebSocketFrames::kBinaryFrame, zeros.data(), zeros.size(), true, 0, out);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 6, out.end()), std::vector<uint8_t>(8, 0xFF));
}

TEST(WebSocketFramesTest, ControlFramesAreNotInvertedAndStopAt125Bytes) {
    const std::vector<uint8_t> abc = {'a', 'b', 'c'};
    std::vector<uint8_t> out;
    ASSERT_TRUE(TcpSslSocketWriter::buildControlFrame(WebSocketFrames::kPongFrame, abc.data(), abc.size(), out));
    ASSERT_EQ(out.size(), 9u);
    EXPECT_EQ(out[0], 0x8A);
    EXPECT_EQ(out[1], 0x83);
    // The key is read back from the frame, since the caller of buildControlFrame supplies none.
    // XOR alone restores the text, so no inversion took place.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(out[6 + i] ^ out[2 + i], abc[i]);
    // out still holds the nine bytes of the frame before; a size of 6, header and key, shows that
    // the builder replaces the content and does not append.
    ASSERT_TRUE(TcpSslSocketWriter::buildControlFrame(WebSocketFrames::kPongFrame, nullptr, 0, out));
    EXPECT_EQ(out.size(), 6u);
    const std::vector<uint8_t> big(126, 1);
    out.clear();
    EXPECT_FALSE(TcpSslSocketWriter::buildControlFrame(WebSocketFrames::kPongFrame, big.data(), big.size(), out));
    EXPECT_TRUE(out.empty());
}

TEST(WebSocketFramesTest, DecoderGivesEachFrameWhateverTheSplit) {
    std::vector<uint8_t> relayFrame = {0x01, 0x00, 0x00, 0x0B, 0, 0, 0, 5, 0, 2, '{', '}'};
    std::vector<uint8_t> masked;
    WebSocketFrames::encode(WebSocketFrames::kBinaryFrame, relayFrame.data(), relayFrame.size(), true, 0xA1B2C3D4,
                            masked);
    std::vector<uint8_t> stream = masked;
    const std::vector<uint8_t> big(300, 0x5A);
    for (uint8_t byte : RelayStandIn::webSocketFrame(0x82, big)) stream.push_back(byte);
    for (uint8_t byte : RelayStandIn::webSocketFrame(0x89, {'h', 'i'})) stream.push_back(byte);
    for (uint8_t byte : RelayStandIn::webSocketFrame(0x8A, {})) stream.push_back(byte);
    for (uint8_t byte : RelayStandIn::webSocketFrame(0x81, {'t', 'x', 't'})) stream.push_back(byte);
    for (uint8_t byte : RelayStandIn::webSocketFrame(0x88, {})) stream.push_back(byte);
    // A step of 1 breaks every header apart, while the full size delivers all six frames in one
    // append().
    for (size_t step : {size_t{1}, size_t{3}, size_t{17}, stream.size()}) {
        WebSocketFrameDecoder decoder;
        std::vector<std::pair<WebSocketFrameDecoder::Result, std::vector<uint8_t>>> seen;
        for (size_t at = 0; at < stream.size(); at += step) {
            decoder.append(stream.data() + at, std::min(step, stream.size() - at));
            // One piece may finish several frames or none, so next() is drained before more is
            // appended, and each payload is copied before the following call can replace it.
            for (auto r = decoder.next(); r != WebSocketFrameDecoder::Result::needMore; r = decoder.next()) {
                seen.emplace_back(r, decoder.payload());
            }
        }
        using R = WebSocketFrameDecoder::Result;
        ASSERT_EQ(seen.size(), 6u) << step;
        EXPECT_EQ(seen[0], std::make_pair(R::binary, relayFrame));
        EXPECT_EQ(seen[1], std::make_pair(R::binary, big));
        EXPECT_EQ(seen[2], std::make_pair(R::ping, std::vector<uint8_t>{'h', 'i'}));
        EXPECT_EQ(seen[3].first, R::pong);
        EXPECT_EQ(seen[4].first, R::skipped);
        // Read after the close frame was decoded as well, so the note of a skipped frame has to
        // outlast it.
        EXPECT_EQ(decoder.note(), "unsupported WebSocket opcode 0x1 (3 byte payload)");
        EXPECT_EQ(seen[5].first, R::close);
    }
}

TEST(WebSocketFramesTest, FaultyFramesEndTheStreamAsSoonAsTheirHeaderIsIn) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char *note;
    };
    // No case brings payload bytes, so the verdict has to come from the header. 0xC2 is 0x82 with
    // bit 0x40 set, 0x09 lacks the final bit 0x80, and 0x7C0B is 124 * 256 + 11 = 31755, one past
    // the limit.
    for (const Case &c : {Case{{0xC2, 0x00}, "WebSocket frame has non-zero RSV bits"},
                          Case{{0x09, 0x00}, "fragmented WebSocket control frame (opcode 0x9)"},
                          Case{{0x89, 0x7E, 0x00, 0x7E}, "WebSocket control frame payload length 126 exceeds 125"},
                          Case{{0x82, 0x7E, 0x7C, 0x0B}, "WebSocket frame payload length 31755 exceeds 31754"},
                          Case{{0x82, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                               "WebSocket frame payload length 18446744073709551615 exceeds 31754"}}) {
        WebSocketFrameDecoder decoder;
        decoder.append(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(decoder.next(), WebSocketFrameDecoder::Result::error) << c.note;
        EXPECT_EQ(decoder.note(), c.note);
        // Nothing more is decoded until the next connection.
        const std::vector<uint8_t> pong = {0x8A, 0x00};
        decoder.append(pong.data(), pong.size());
        EXPECT_EQ(decoder.next(), WebSocketFrameDecoder::Result::error);
        // reset() lifts the fault and leaves the faulty header behind, so the two pong bytes are
        // read as the start of a new stream.
        decoder.reset();
        decoder.append(pong.data(), pong.size());
        EXPECT_EQ(decoder.next(), WebSocketFrameDecoder::Result::pong);
    }
    // The largest relay frame still passes.
    WebSocketFrameDecoder decoder;
    // 0x7C0A is 31754, exactly the limit: no error, just a wait for the payload.
    const std::vector<uint8_t> header = {0x82, 0x7E, 0x7C, 0x0A};
    decoder.append(header.data(), header.size());
    EXPECT_EQ(decoder.next(), WebSocketFrameDecoder::Result::needMore);
}

}  // namespace
