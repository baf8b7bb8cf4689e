#pragma once

// WebSocket framing of the relay link (RFC 6455 frames inside TLS). Every
// relay-link frame travels as one binary frame whose payload bytes are the
// frame's bytes inverted (each bit flipped), in both directions; the link's
// frames are masked, as a client's must be. Pings are answered with pongs
// carrying the ping's payload as it came (not inverted).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "relay/message_header.h"

namespace WebSocketFrames {

constexpr uint8_t kBinaryFrame = 0x82;  // FIN, binary
constexpr uint8_t kPongFrame = 0x8A;    // FIN, pong
constexpr size_t kMaxControlPayload = 125;
// A binary frame carries one relay-link frame at most.
constexpr size_t kMaxBinaryPayload = ProtocolUtils::kMaxFrameBytes;

// Replaces `out` with one masked frame: `firstByte`, the length coding, the
// key (most significant byte first) and the payload, inverted first when
// `invert` is set. `out` keeps its capacity.
void encode(uint8_t firstByte, const uint8_t *payload, size_t length, bool invert, uint32_t maskKey,
            std::vector<uint8_t> &out);

}  // namespace WebSocketFrames

// Takes the bytes of a WebSocket stream as they arrive and gives back its
// frames one by one. Bad frames end the stream: after `error` nothing more
// is decoded until reset. Outside input: never reads past what it was given.
class WebSocketFrameDecoder {
public:
    enum class Result {
        needMore,
        // payload() holds one relay-link frame (un-inverted, wire order).
        binary,
        ping,
        pong,
        close,
        // Another opcode; note() says which. The frame is dropped.
        skipped,
        // note() holds the reason; the connection must end.
        error,
    };

    void append(const uint8_t *bytes, size_t count);
    Result next();
    std::vector<uint8_t> &payload() { return payload_; }
    uint8_t opcode() const { return opcode_; }
    const std::string &note() const { return note_; }
    // A new connection: forgets every pending byte.
    void reset();

private:
    std::vector<uint8_t> pending_;
    size_t start_ = 0;
    std::vector<uint8_t> payload_;
    uint8_t opcode_ = 0;
    bool failed_ = false;
    std::string note_;
};
