/*
 * Encodes buffered PCM into GSM full-rate packets through a libgsm state, which start() creates
 * and stop() or the destructor destroys. encode() takes one packet of audio from the base class,
 * codes it in 160-sample frames and then consumes it.
 */
#include "tavrix/codecs/gsm_encoder.h"

#include <gsm.h>

#include <cstring>

#include "foundation/i_logger.h"

GsmEncoder::GsmEncoder() = default;

GsmEncoder::~GsmEncoder() { release(); }

void GsmEncoder::release() {
    if (state_ == nullptr) return;
    gsm_destroy(state_);
    state_ = nullptr;
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} destroyed encoder", this);
}

bool GsmEncoder::start() {
    if (state_ == nullptr) {
        state_ = gsm_create();
        if (state_ == nullptr) {
            if (ILogger *log = processLog()) log->error(tag(), "failed to create encoder");
            return false;
        }
        if (ILogger *log = processLog()) log->debug(tag(), "{%p} created encoder", this);
    }
    return IEncoder::start();
}

void GsmEncoder::stop() { release(); }

// 30 becomes 20 without a log line. 0 passes as a multiple of 20, and encode() then returns 0.
void GsmEncoder::setFramingMs(uint16_t ms) { applyFramingMs(ms % 20 == 0 ? ms : 20, 20); }

int64_t GsmEncoder::encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) {
    samplesOut = 0;
    if (state_ == nullptr || out == nullptr) return 0;
    const size_t frames = framingMs_ / 20;
    if (frames == 0) return 0;
    const int16_t *samples = nextPacketSamples();
    if (samples == nullptr) return 0;
    if (!fitsOutput(frames * 33, outCapacity)) return 0;
    gsm_signal frame[160];
    for (size_t f = 0; f < frames; f++) {
        // gsm_encode takes a non-const signal, while the buffered samples are const, hence the
        // copy.
        memcpy(frame, samples + f * 160, sizeof(frame));
        gsm_encode(state_, frame, out + f * 33);
    }
    // Must follow the loop, which still reads from the buffer being consumed.
    packetDone();
    samplesOut = frames * 160;
    return static_cast<int64_t>(frames * 33);
}
