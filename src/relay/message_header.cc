/*
 * Checks, converts and copies relay-link headers and builds media frames. A received header passes
 * isValid in wire order and is then turned to host order; buildFrame writes host order, which is
 * converted before sending. The frame helpers copy the header out and back with memcpy, so the
 * buffer needs no alignment.
 */
#include "relay/message_header.h"

#include <arpa/inet.h>

#include <cstring>

namespace ProtocolUtils {

bool MessageHeader::isValid(std::string &error) const {
    if (version != kProtocolVersion) {
        error = "invalid protocol version";
        return false;
    }
    if (ntohs(length) > kMaxPayloadBytes) {
        error = "invalid payload size";
        return false;
    }
    return true;
}

void MessageHeader::toHostOrder() {
    op = ntohs(op);
    id = ntohl(id);
    length = ntohs(length);
}

void MessageHeader::toNetworkOrder() {
    op = htons(op);
    id = htonl(id);
    length = htons(length);
}

MessageHeader readHeader(const unsigned char *frame) {
    MessageHeader header;
    memcpy(&header, frame, sizeof(header));
    return header;
}

void writeHeader(unsigned char *frame, const MessageHeader &header) { memcpy(frame, &header, sizeof(header)); }

void frameToNetworkOrder(unsigned char *frame) {
    MessageHeader header = readHeader(frame);
    header.toNetworkOrder();
    writeHeader(frame, header);
}

void frameToHostOrder(unsigned char *frame) {
    MessageHeader header = readHeader(frame);
    header.toHostOrder();
    writeHeader(frame, header);
}

void buildFrame(unsigned char *frame, uint8_t flags, uint16_t op, uint32_t id, const unsigned char *media,
                size_t mediaLength, uint16_t streamToken) {
    // The payload is the token plus the media: 160 media bytes give length 162 and a frame of 172
    // bytes.
    MessageHeader header{kProtocolVersion, flags, op, id, static_cast<uint16_t>(mediaLength + 2)};
    writeHeader(frame, header);
    // Written big-endian by hand, since the header conversions stop at byte 10: token 0x0102
    // becomes 01 02.
    frame[10] = static_cast<unsigned char>(streamToken >> 8);
    frame[11] = static_cast<unsigned char>(streamToken & 0xFF);
    if (media != nullptr && mediaLength > 0) {
        memcpy(frame + 12, media, mediaLength);
    }
}

}  // namespace ProtocolUtils
