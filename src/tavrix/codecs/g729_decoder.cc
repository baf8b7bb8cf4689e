/*
 * Decodes G.729 payloads frame by frame through a bcg729 channel. start() opens the channel, and
 * stop() or the destructor closes it; without one, decode() returns 0. Decoded audio passes
 * through finishDecode() to reach the engine format.
 */
#include "tavrix/codecs/g729_decoder.h"

// The library header declares C functions without a C++ guard.
extern "C" {
#include <bcg729/decoder.h>
}

#include "foundation/i_logger.h"

G729Decoder::G729Decoder() = default;

G729Decoder::~G729Decoder() { release(); }

void G729Decoder::release() {
    // Makes a second call harmless, as when the destructor follows stop().
    if (channel_ == nullptr) return;
    closeBcg729DecoderChannel(channel_);
    channel_ = nullptr;
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} destroyed decoder", this);
}

bool G729Decoder::start() {
    if (channel_ == nullptr) {
        channel_ = initBcg729DecoderChannel();
        if (channel_ == nullptr) {
            if (ILogger *log = processLog()) log->error(tag(), "failed to create decoder");
            return false;
        }
        if (ILogger *log = processLog()) log->debug(tag(), "{%p} created decoder", this);
    }
    return IDecoder::start();
}

void G729Decoder::stop() { release(); }

int32_t G729Decoder::decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) {
    decodeStatus = kDecodeOk;
    if (channel_ == nullptr || payload == nullptr || out == nullptr || payloadBytes <= 9) return 0;
    uint64_t frames = payloadBytes / 10;
    // Only whole frames that fit are decoded: room for 200 samples allows 2 frames.
    if (frames > outCapacity / 80) frames = outCapacity / 80;
    for (uint64_t f = 0; f < frames; f++) {
        // The channel carries state from frame to frame, so frames must go in in order. The three
        // zeros say that the frame is not erased, not a silence descriptor and not a comfort noise
        // payload.
        bcg729Decoder(channel_, payload + f * 10, 10, 0, 0, 0, out + f * 80);
    }
    return finishDecode(out, static_cast<size_t>(frames * 80), outCapacity);
}
