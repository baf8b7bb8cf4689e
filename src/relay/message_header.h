#pragma once

// The relay-link frame: a 10-byte header (version 1, flags, op, transaction
// id, payload length), then the payload. On the wire multi-byte fields are
// big-endian. Inside the system a checked received header is held in host
// order, and a frame being sent is built in host order; each carrier turns it
// into wire order with MessageHeader::toNetworkOrder as it writes it (relay
// servers read these bytes: a carrier's byte order is part of the wire format).

#include <cstddef>
#include <cstdint>
#include <string>

namespace ProtocolUtils {

constexpr uint8_t kProtocolVersion = 1;
constexpr size_t kMessageHeaderBytes = 10;
constexpr uint16_t kMaxPayloadBytes = 31744;
constexpr size_t kMaxFrameBytes = kMessageHeaderBytes + kMaxPayloadBytes;

// Operations of the relay link.
enum Op : uint16_t {
    kOpRegisterStream = 1,
    kOpRegisterStreamResponse = 2,
    kOpUnregisterStream = 3,
    kOpUnregisterStreamResponse = 4,
    kOpBlockStreamResponse = 6,
    kOpUnblockStreamResponse = 8,
    kOpForwardStreamMessage = 9,
    kOpRoundtrip = 10,
    kOpRoundtripResponse = 11,
    kOpServerMediaStreamingInfo = 16,
    kOpEnableUdpStreaming = 17,
    kOpDisableUdpStreaming = 18,
    kOpHello = 19,
    kOpUdpStreamingSenderReport = 20,
    kOpUdpStreamingReceiverReport = 21,
    kOpUdpStreamingProbe = 22,
    kOpPeerAuthRequest = 24,
    kOpPeerAuthResponse = 25,
};

#pragma pack(push, 1)
// The first 10 bytes of a frame, laid over the frame's bytes.
struct MessageHeader {
    uint8_t version;
    uint8_t flags;
    uint16_t op;
    uint32_t id;
    uint16_t length;

    // On a header in network order: false with `error` set for a version
    // other than 1 ("invalid protocol version", checked first) or a length
    // above 31744 ("invalid payload size").
    bool isValid(std::string &error) const;
    // Converts op, id and length in place.
    void toHostOrder();
    void toNetworkOrder();
};
#pragma pack(pop)
static_assert(sizeof(MessageHeader) == kMessageHeaderBytes, "the frame header is 10 bytes");

// Reads and writes the header at the start of a frame buffer (no alignment needed).
MessageHeader readHeader(const unsigned char *frame);
void writeHeader(unsigned char *frame, const MessageHeader &header);
// Converts the header at the start of a frame of at least 10 bytes in place.
void frameToNetworkOrder(unsigned char *frame);
void frameToHostOrder(unsigned char *frame);

// Writes, into `frame` of mediaLength + 12 bytes, a host-order header
// (version 1, length mediaLength + 2), the stream token big-endian at offset
// 10 and the media from offset 12.
void buildFrame(unsigned char *frame, uint8_t flags, uint16_t op, uint32_t id, const unsigned char *media,
                size_t mediaLength, uint16_t streamToken);

}  // namespace ProtocolUtils
