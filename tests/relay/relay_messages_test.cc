/*
 * Checks the relay's message framing in both directions. OutboundMessage takes a buffer from the
 * fixture's pool, fills it and hands it to the queue, where a test reads the frame back either as
 * wire bytes or through InboundMessage. The parsing tests build their frames by hand instead, so
 * that a header can claim a length its payload does not have. Buffers are reference counted, and
 * each holder has to release its own reference.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/buffer_pool.h"
#include "media/referenced_buffer.h"
#include "relay/i_referenced_buffer_queue.h"
#include "relay/inbound_message.h"
#include "relay/message_header.h"
#include "relay/outbound_message.h"
#include "support/deep_json.h"
#include "support/log_capture.h"

namespace ProtocolUtils {
namespace {

// Keeps its own reference to every frame, as the link's writers do.
class CollectingQueue : public IReferencedBufferQueue {
public:
    ~CollectingQueue() override {
        // Pairs with the addRef in enqueue: one release for each frame kept.
        for (ReferencedBuffer *frame : frames) frame->release();
    }
    void enqueue(ReferencedBuffer *buffer) override {
        buffer->addRef();
        frames.push_back(buffer);
    }
    bool isEmpty() override { return frames.empty(); }
    std::vector<unsigned char> wireBytes(size_t index) {
        ReferencedBuffer *frame = frames.at(index);
        std::vector<unsigned char> bytes(frame->data(), frame->data() + frame->length());
        // Only the copy is converted. The queued frame stays in host order, which
        // JsonFrameRoundTrip relies on when it reads the header straight from it.
        frameToNetworkOrder(bytes.data());
        return bytes;
    }
    std::vector<ReferencedBuffer *> frames;
};

class RelayMessagesTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the queue releases its frames while the pool
    // still exists. Keep the pool declared first.
    BufferPool pool;
    CollectingQueue queue;
};

TEST_F(RelayMessagesTest, MediaFrame) {
    std::vector<unsigned char> media(100, 0x33);
    OutboundMessage message(&pool, &queue, kOpForwardStreamMessage);
    // 10 header bytes, 2 token bytes and 100 media bytes make 112. The length field counts only
    // what follows the header: 102, or 0x66 in the expected bytes below.
    EXPECT_EQ(message.send(0, media.data(), media.size(), 0x1234), 112u);
    std::vector<unsigned char> wire = queue.wireBytes(0);
    ASSERT_EQ(wire.size(), 112u);
    const std::vector<unsigned char> head = {0x01, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x66, 0x12, 0x34};
    EXPECT_EQ(std::vector<unsigned char>(wire.begin(), wire.begin() + 12), head);
    EXPECT_EQ(queue.frames[0]->getRefCount(), 1);  // the message let go of its own
}

TEST_F(RelayMessagesTest, EmptyFrameFromTheLink) {
    OutboundMessage message(&pool, &queue, kOpEnableUdpStreaming);
    // With no payload the frame is the bare 10-byte header and its length field is 0.
    EXPECT_EQ(message.send(0), 10u);
    const std::vector<unsigned char> expected = {0x01, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(queue.wireBytes(0), expected);
}

TEST_F(RelayMessagesTest, JsonFrameRoundTrip) {
    OutboundMessage message(&pool, &queue, kOpRoundtrip);
    // Too large for 32 bits, so a narrowed timestamp would show up when it is read back.
    message.payload()["clientTs"] = 1234567890123ull;
    message.payload()["name"] = "x";
    message.setHasPayload(true);
    const std::string text = R"({"clientTs":1234567890123,"name":"x"})";
    // The text is 37 bytes long, so the whole frame comes to 47, while the header's length field
    // holds 37.
    EXPECT_EQ(message.send(77), 10 + text.size());
    MessageHeader header = readHeader(queue.frames[0]->data());
    EXPECT_EQ(header.id, 77u);
    EXPECT_EQ(header.length, text.size());

    InboundMessage inbound(queue.frames[0]);
    ASSERT_TRUE(inbound.parse());
    uint64_t ts = 0;
    EXPECT_TRUE(inbound.getUint64("clientTs", ts));
    EXPECT_EQ(ts, 1234567890123ull);
    std::string name;
    EXPECT_TRUE(inbound.getString("name", name));
    EXPECT_EQ(name, "x");
}

TEST_F(RelayMessagesTest, OversizedPayloadIsRefused) {
    LogCapture logs;
    std::vector<unsigned char> media(31742, 1);  // + 2 token bytes = 31744: the largest
    OutboundMessage largest(&pool, &queue, kOpForwardStreamMessage);
    EXPECT_EQ(largest.send(0, media.data(), media.size(), 1), 31754u);
    media.push_back(1);
    OutboundMessage tooLarge(&pool, &queue, kOpForwardStreamMessage);
    // One more media byte makes a payload of 31745. The refusal shows in three ways: send returns
    // 0, the queue still holds only the first frame, and a line is logged.
    EXPECT_EQ(tooLarge.send(0, media.data(), media.size(), 1), 0u);
    EXPECT_EQ(queue.frames.size(), 1u);
    EXPECT_FALSE(logs.lines().empty());
}

TEST_F(RelayMessagesTest, NoBufferNoFrame) {
    pool.setMaxActiveObjects(1);
    // Takes the one buffer the pool may have active, so the send below finds none and must queue
    // nothing.
    ReferencedBuffer *held = pool.acquire(nullptr, 1);
    OutboundMessage message(&pool, &queue, kOpHello);
    EXPECT_EQ(message.send(0), 0u);
    EXPECT_TRUE(queue.isEmpty());
    held->release();
}

// A frame as the reader hands it on: header in host order, then the payload.
ReferencedBuffer *receivedFrame(BufferPool &pool, const std::string &payload, uint16_t claimedLength) {
    // The claimed length goes into the header unchecked, whatever the payload's real size. The
    // caller owns the returned reference and has to release it.
    std::vector<unsigned char> bytes(kMessageHeaderBytes + payload.size());
    writeHeader(bytes.data(), MessageHeader{1, 0, kOpRegisterStreamResponse, 5, claimedLength});
    std::copy(payload.begin(), payload.end(), bytes.begin() + kMessageHeaderBytes);
    return pool.acquire(bytes.data(), bytes.size());
}

TEST_F(RelayMessagesTest, InboundParsingIsBoundedByTheBuffer) {
    struct Case {
        std::string payload;
        int claimedExtra;  // length field minus the payload's real size
        bool parses;
    };
    // At two brackets a level, 15872 nested arrays take 31744 bytes, the largest payload a frame
    // can carry. The depth limit therefore has to stop input that passes the size limit.
    const Case cases[] = {
        {R"({"a":1})", 0, true},
        {"", 0, false},                 // length 0 does not parse
        {R"({"a":1})", 5, false},       // claims more than arrived
        {R"({"a":1} trailing)", 0, false},
        {"not json", 0, false},
        {"{\"a\":1} // c", 0, false},  // no comments
        // Nested at most 256 levels; a frame holds up to 15,872 levels.
        {deepJson(256, DeepJsonShape::arrays), 0, true},
        {deepJson(256, DeepJsonShape::objects), 0, true},
        {deepJson(257, DeepJsonShape::arrays), 0, false},
        {deepJson(15872, DeepJsonShape::arrays), 0, false},
        {deepJson(6000, DeepJsonShape::objects), 0, false},
    };
    for (const Case &c : cases) {
        // For the 7-byte payload with 5 extra, the header claims 12 bytes while only 7 follow it.
        ReferencedBuffer *frame =
            receivedFrame(pool, c.payload, static_cast<uint16_t>(c.payload.size() + c.claimedExtra));
        InboundMessage message(frame);
        // The payload is cut to 40 characters so that a failing deep case does not flood the
        // output.
        EXPECT_EQ(message.parse(), c.parses) << c.payload.substr(0, 40);
        frame->release();
    }
}

TEST_F(RelayMessagesTest, GettersKeepDefaultsWhenTheyCannotConvert) {
    const std::string payload = R"({"token":513,"big":70000,"neg":-3,"f":12.9,"text":"OK","huge":1e300})";
    ReferencedBuffer *frame = receivedFrame(pool, payload, static_cast<uint16_t>(payload.size()));
    InboundMessage message(frame);
    ASSERT_TRUE(message.parse());

    uint16_t token = 9;
    EXPECT_TRUE(message.getUint16("token", token));
    EXPECT_EQ(token, 513);
    // Shared by the four failing reads below, so a single check afterwards shows that none of them
    // wrote to it.
    uint16_t unchanged = 9;
    EXPECT_FALSE(message.getUint16("missing", unchanged));
    // 70000 is above 65535 and is refused; cut to 16 bits it would have come out as 4464.
    EXPECT_FALSE(message.getUint16("big", unchanged));
    EXPECT_FALSE(message.getUint16("neg", unchanged));
    EXPECT_FALSE(message.getUint16("text", unchanged));
    EXPECT_EQ(unchanged, 9);
    int32_t value = 0;
    EXPECT_TRUE(message.getInt("neg", value));
    EXPECT_EQ(value, -3);
    // A fraction is accepted and truncated toward zero, 12.9 to 12, whereas 1e300 below does not
    // fit an int32_t and is refused.
    EXPECT_TRUE(message.getInt("f", value));
    EXPECT_EQ(value, 12);
    EXPECT_FALSE(message.getInt("huge", value));
    std::string text = "default";
    // Numbers are not turned into text: 513 is refused here and the default stays.
    EXPECT_FALSE(message.getString("token", text));
    EXPECT_EQ(text, "default");
    EXPECT_TRUE(message.getString("text", text));
    EXPECT_EQ(text, "OK");
    frame->release();
}

}  // namespace
}  // namespace ProtocolUtils
