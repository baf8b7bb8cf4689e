/*
 * Decodes GSM full-rate payloads frame by frame through a libgsm state. start() creates the state,
 * and stop() or the destructor destroys it. Decoded samples pass through finishDecode() to reach
 * the engine format.
 */
#include "tavrix/codecs/gsm_decoder.h"

#include <gsm.h>

#include <cstring>

#include "foundation/i_logger.h"

GsmDecoder::GsmDecoder() = default;

GsmDecoder::~GsmDecoder() { release(); }

void GsmDecoder::release() {
    if (state_ == nullptr) return;
    gsm_destroy(state_);
    state_ = nullptr;
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} destroyed decoder", this);
}

bool GsmDecoder::start() {
    if (state_ == nullptr) {
        state_ = gsm_create();
        if (state_ == nullptr) {
            if (ILogger *log = processLog()) log->error(tag(), "failed to create decoder");
            return false;
        }
        if (ILogger *log = processLog()) log->debug(tag(), "{%p} created decoder", this);
    }
    return IDecoder::start();
}

void GsmDecoder::stop() { release(); }

int32_t GsmDecoder::decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) {
    decodeStatus = kDecodeOk;
    if (state_ == nullptr) {
        // A missing coder is reported as rejected data, while null buffers below return 0 with the
        // status still kDecodeOk.
        decodeStatus = kDecodeRejected;
        return 0;
    }
    if (payload == nullptr || out == nullptr) return 0;
    uint64_t frames = payloadBytes / 33;
    // Each frame yields 160 samples, so room for 400 allows 2 frames.
    if (frames > outCapacity / 160) frames = outCapacity / 160;
    size_t count = 0;
    gsm_frame frame;
    for (uint64_t f = 0; f < frames; f++) {
        // gsm_decode takes a non-const frame, so the payload is copied.
        memcpy(frame, payload + f * 33, sizeof(frame));
        if (gsm_decode(state_, frame, out + count) < 0) {
            // Stops at the first bad frame but keeps the samples of earlier ones, so a positive
            // return can come with kDecodeRejected.
            decodeStatus = kDecodeRejected;
            break;
        }
        count += 160;
    }
    return finishDecode(out, count, outCapacity);
}
