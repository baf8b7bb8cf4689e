// A WebSocket byte stream from a relay server: the input chooses where it is
// cut into reads; every frame the decoder gives back is checked as the link
// would (binary payloads as relay-link frames).
//
// Input: byte 0 is the number of cut points (mod 16), then two bytes per cut
// point (the length of that read, little-endian, taken modulo what is left);
// the rest is the stream, the remainder read at once.
#include <cstddef>
#include <cstdint>
#include <string>

#include "relay/message_header.h"
#include "relay/web_socket_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    size_t cuts = data[0] % 16;
    ++data;
    --size;
    if (size < cuts * 2) cuts = size / 2;
    const uint8_t *cutBytes = data;
    data += cuts * 2;
    size -= cuts * 2;
    WebSocketFrameDecoder decoder;
    size_t at = 0;
    for (size_t cut = 0; cut <= cuts && at <= size; ++cut) {
        size_t piece = size - at;
        if (cut < cuts && piece > 0) piece = (cutBytes[cut * 2] | (cutBytes[cut * 2 + 1] << 8)) % (piece + 1);
        decoder.append(data + at, piece);
        at += piece;
        for (auto result = decoder.next(); result != WebSocketFrameDecoder::Result::needMore; result = decoder.next()) {
            if (result == WebSocketFrameDecoder::Result::error) return 0;
            std::vector<uint8_t> &payload = decoder.payload();
            if (result == WebSocketFrameDecoder::Result::binary && payload.size() >= ProtocolUtils::kMessageHeaderBytes) {
                std::string error;
                if (ProtocolUtils::readHeader(payload.data()).isValid(error)) {
                    ProtocolUtils::frameToHostOrder(payload.data());
                }
            }
        }
        if (at == size) break;
    }
    return 0;
}
