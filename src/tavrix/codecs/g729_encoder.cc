/*
 * Encodes buffered PCM into G.729 packets through a bcg729 channel, which start() opens and stop()
 * or the destructor closes. encode() takes one packet of audio from the base class, codes it in
 * 80-sample frames and consumes it afterwards.
 */
#include "tavrix/codecs/g729_encoder.h"

// The library header declares C functions without a C++ guard.
extern "C" {
#include <bcg729/encoder.h>
}

#include "foundation/i_logger.h"

G729Encoder::G729Encoder() = default;

G729Encoder::~G729Encoder() { release(); }

void G729Encoder::release() {
    if (channel_ == nullptr) return;
    closeBcg729EncoderChannel(channel_);
    channel_ = nullptr;
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} destroyed encoder", this);
}

void G729Encoder::setFramingMs(uint16_t ms) {
    // 30 becomes 20, but 0 passes as a multiple of 20; encode() then yields nothing because it
    // counts no frames.
    if (ms % 20 != 0) {
        if (ILogger *log = processLog()) log->warning(tag(), "{%p} framingMs is not a multiple of 20 - defaulting to 20", this);
        ms = 20;
    }
    // The step of 20 keeps a framing reduced for packet size a multiple of 20 too.
    applyFramingMs(ms, 20);
}

bool G729Encoder::start() {
    if (channel_ == nullptr) {
        channel_ = initBcg729EncoderChannel(0);
        if (channel_ == nullptr) {
            if (ILogger *log = processLog()) log->error(tag(), "failed to create encoder");
            return false;
        }
        if (ILogger *log = processLog()) log->debug(tag(), "{%p} created encoder", this);
    }
    return IEncoder::start();
}

void G729Encoder::stop() { release(); }

int64_t G729Encoder::encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) {
    samplesOut = 0;
    if (channel_ == nullptr || out == nullptr) return 0;
    const size_t frames = framingMs_ / 10;
    if (frames == 0) return 0;
    const int16_t *samples = nextPacketSamples();
    if (samples == nullptr) return 0;
    // With voice activity detection off every frame is 10 bytes.
    if (!fitsOutput(frames * 10, outCapacity)) return 0;
    size_t total = 0;
    for (size_t f = 0; f < frames; f++) {
        uint8_t length = 0;
        bcg729Encoder(channel_, samples + f * 80, out + total, &length);
        // The next frame is placed by the length the library reported, which keeps the frames
        // contiguous.
        total += length;
    }
    // samples points into the base class's buffer, so it is released only after the last frame is
    // coded.
    packetDone();
    samplesOut = frames * 80;
    return static_cast<int64_t>(total);
}
