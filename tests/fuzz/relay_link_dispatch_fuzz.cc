// A byte stream from a relay server as the direct TLS path sees it: the
// input chooses where the stream is cut into reads, the frame assembler puts
// frames together, and each frame goes through the dispatcher of an
// unstarted link with one registered stream.
//
// Input: byte 0 is the seed of the cut points; the rest is the stream. With
// bit 7 of byte 0 set the stream is the WebSocket one: each binary frame out
// of the WebSocket decoder is checked and dispatched as the link does.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "relay/i_stream_notifications.h"
#include "ignoring_leaf_target.h"
#include "relay/leaf.h"
#include "relay/relay_frame_assembler.h"
#include "relay/web_socket_frames.h"
#include "tavrix/media/referenced_buffer.h"

namespace {

class IgnoringStream : public IStreamNotifications {
public:
    void onStreamConnected(Leaf *, uint16_t) override {}
    void onStreamDisconnected(Leaf *, uint16_t, int32_t) override {}
    void onStreamData(Leaf *, uint16_t, const uint8_t *bytes, size_t length) override {
        volatile uint8_t sink = 0;
        for (size_t i = 0; i < length; ++i) sink = sink ^ bytes[i];
        (void)sink;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static IgnoringLeafTarget target;
    static IgnoringStream stream;
    static Leaf *link = [] {
        Leaf *made = new Leaf(&target, nullptr, "device", "node");
        made->registerStream(&stream, "mission", "stream", "", 0, "", 0, false, 0);
        return made;
    }();
    if (size == 0) return 0;
    uint32_t seed = data[0] * 2654435761u + 1;
    const bool webSocket = (data[0] & 0x80) != 0;
    ++data;
    --size;
    if (webSocket) {
        WebSocketFrameDecoder decoder;
        size_t at = 0;
        while (at < size) {
            seed = seed * 1103515245u + 12345u;
            size_t piece = 1 + (seed >> 16) % 64;
            if (piece > size - at) piece = size - at;
            decoder.append(data + at, piece);
            at += piece;
            for (auto result = decoder.next(); result != WebSocketFrameDecoder::Result::needMore;
                 result = decoder.next()) {
                if (result == WebSocketFrameDecoder::Result::error) return 0;
                std::vector<uint8_t> &frame = decoder.payload();
                if (result != WebSocketFrameDecoder::Result::binary ||
                    frame.size() < ProtocolUtils::kMessageHeaderBytes) {
                    continue;
                }
                std::string error;
                if (!ProtocolUtils::readHeader(frame.data()).isValid(error)) return 0;
                ProtocolUtils::frameToHostOrder(frame.data());
                if (ProtocolUtils::readHeader(frame.data()).length + ProtocolUtils::kMessageHeaderBytes != frame.size()) {
                    return 0;
                }
                ReferencedBuffer *buffer = link->messagePool().acquire(frame.data(), frame.size());
                if (buffer != nullptr) link->handleIncomingMessage(buffer, false);
            }
        }
        return 0;
    }
    RelayFrameAssembler assembler;
    size_t at = 0;
    while (at < size) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = 1 + (seed >> 16) % 64;
        if (piece > assembler.wanted()) piece = assembler.wanted();
        if (piece > size - at) piece = size - at;
        memcpy(assembler.space(), data + at, piece);
        at += piece;
        const RelayFrameAssembler::Step step = assembler.advance(piece);
        if (step == RelayFrameAssembler::Step::badHeader) break;
        if (step == RelayFrameAssembler::Step::frameReady) {
            ReferencedBuffer *frame = link->messagePool().acquire(assembler.frame(), assembler.frameSize());
            if (frame != nullptr) link->handleIncomingMessage(frame, false);
            assembler.reset();
        }
    }
    return 0;
}
