/*
 * Builds outgoing WebSocket frames and takes incoming ones out of a byte stream that may be cut at
 * any point. encode writes a whole masked frame into the caller's vector. The decoder gathers
 * bytes through append, and a call of next consumes at most one complete frame from start_ on, so
 * a caller repeats next until it returns needMore or error. The payload and opcode belong to the
 * last decoded frame and are overwritten by the following one.
 */
#include "relay/web_socket_frames.h"

#include <cinttypes>
#include <cstdio>

namespace WebSocketFrames {

void encode(uint8_t firstByte, const uint8_t *payload, size_t length, bool invert, uint32_t maskKey,
            std::vector<uint8_t> &out) {
    // The longest header is 2 fixed bytes, 8 length bytes and 4 key bytes.
    uint8_t header[14];
    size_t headerBytes = 0;
    header[headerBytes++] = firstByte;
    if (length <= 125) {
        header[headerBytes++] = static_cast<uint8_t>(0x80 | length);
    } else if (length <= 0xFFFF) {
        // The mask bit 0x80 plus code 126, which announces a 16-bit length: 300 bytes are coded as
        // FE 01 2C. 0xFF below is the same bit plus code 127, for a 64-bit length.
        header[headerBytes++] = 0xFE;
        header[headerBytes++] = static_cast<uint8_t>(length >> 8);
        header[headerBytes++] = static_cast<uint8_t>(length);
    } else {
        header[headerBytes++] = 0xFF;
        for (int shift = 56; shift >= 0; shift -= 8) {
            header[headerBytes++] = static_cast<uint8_t>(static_cast<uint64_t>(length) >> shift);
        }
    }
    const uint8_t key[4] = {static_cast<uint8_t>(maskKey >> 24), static_cast<uint8_t>(maskKey >> 16),
                            static_cast<uint8_t>(maskKey >> 8), static_cast<uint8_t>(maskKey)};
    for (uint8_t byte : key) header[headerBytes++] = byte;
    out.resize(headerBytes + length);
    uint8_t *bytes = out.data();
    for (size_t i = 0; i < headerBytes; ++i) bytes[i] = header[i];
    bytes += headerBytes;
    const uint8_t flip = invert ? 0xFF : 0x00;
    // Inversion comes before masking: payload byte 0x41 turns into 0xBE, and key byte 0x0F makes
    // that 0xB1. The key repeats after 4 bytes.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((payload[i] ^ flip) ^ key[i & 3]);
}

}  // namespace WebSocketFrames

void WebSocketFrameDecoder::append(const uint8_t *bytes, size_t count) {
    if (failed_ || count == 0) return;
    // With all bytes consumed the buffer restarts at 0, which spares moving anything.
    if (start_ > 0 && start_ == pending_.size()) {
        pending_.clear();
        start_ = 0;
    }
    pending_.insert(pending_.end(), bytes, bytes + count);
}

void WebSocketFrameDecoder::reset() {
    pending_.clear();
    start_ = 0;
    payload_.clear();
    opcode_ = 0;
    failed_ = false;
    note_.clear();
}

WebSocketFrameDecoder::Result WebSocketFrameDecoder::next() {
    if (failed_) return Result::error;
    const size_t available = pending_.size() - start_;
    const uint8_t *frame = pending_.data() + start_;
    auto waitForMore = [this] {
        // Keep only the unfinished frame, so the buffer does not grow with
        // a long stream.
        if (start_ > 0) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start_));
            start_ = 0;
        }
        return Result::needMore;
    };
    auto fail = [this](const std::string &text) {
        failed_ = true;
        note_ = text;
        return Result::error;
    };
    if (available < 2) return waitForMore();
    const uint8_t code = frame[1] & 0x7F;
    const bool masked = (frame[1] & 0x80) != 0;
    // Still without the key: its 4 bytes are added once the length has passed the checks.
    size_t headerBytes = code == 126 ? 4 : code == 127 ? 10 : 2;
    if (available < headerBytes) return waitForMore();
    uint64_t length = code;
    if (code == 126) {
        length = (static_cast<uint64_t>(frame[2]) << 8) | frame[3];
    } else if (code == 127) {
        length = 0;
        for (size_t i = 2; i < 10; ++i) length = (length << 8) | frame[i];
    }
    const uint8_t opcode = frame[0] & 0x0F;
    const bool fin = (frame[0] & 0x80) != 0;
    char text[160];
    // Checked as soon as the header is in: a frame that must end the
    // connection is never waited for.
    if ((frame[0] & 0x70) != 0) return fail("WebSocket frame has non-zero RSV bits");
    if (opcode >= 8) {
        if (!fin) {
            snprintf(text, sizeof(text), "fragmented WebSocket control frame (opcode 0x%X)", opcode);
            return fail(text);
        }
        if (length > WebSocketFrames::kMaxControlPayload) {
            snprintf(text, sizeof(text), "WebSocket control frame payload length %" PRIu64 " exceeds 125", length);
            return fail(text);
        }
    } else if (length > WebSocketFrames::kMaxBinaryPayload) {
        snprintf(text, sizeof(text), "WebSocket frame payload length %" PRIu64 " exceeds %zu", length,
                 WebSocketFrames::kMaxBinaryPayload);
        return fail(text);
    }
    const size_t keyAt = headerBytes;
    if (masked) headerBytes += 4;
    // The first test keeps the subtraction from wrapping below zero. Nothing is consumed here, so
    // the next call reads the header again.
    if (available < headerBytes || available - headerBytes < length) return waitForMore();

    const uint8_t *source = frame + headerBytes;
    const size_t count = static_cast<size_t>(length);
    payload_.resize(count);
    const uint8_t zero[4] = {0, 0, 0, 0};
    const uint8_t *key = masked ? frame + keyAt : zero;
    // Only binary payloads are inverted; a ping's payload must stay as it came to be echoed in the
    // pong.
    const uint8_t flip = opcode == 2 ? 0xFF : 0x00;
    for (size_t i = 0; i < count; ++i) payload_[i] = static_cast<uint8_t>(source[i] ^ key[i & 3] ^ flip);
    // Moves past the frame before its kind is looked at, so a skipped one is not met again.
    start_ += headerBytes + count;
    opcode_ = opcode;
    switch (opcode) {
        case 2:
            return Result::binary;
        case 8:
            return Result::close;
        case 9:
            return Result::ping;
        case 10:
            return Result::pong;
        default:
            snprintf(text, sizeof(text), "unsupported WebSocket opcode 0x%X (%zu byte payload)", opcode, count);
            note_ = text;
            return Result::skipped;
    }
}
