/*
 * Encodes one packet of queued samples per encode() call through a library state that lives from
 * start() to stop() or destruction. Samples come from the base class's queue, and packetDone() is
 * reached only after the frame is in the output.
 */
#include "tavrix/codecs/amr_nb_encoder.h"

#include <opencore-amrnb/interf_enc.h>

#include <cstring>

#include "foundation/i_logger.h"

// A mode outside 0 to 7 becomes 7, the highest rate, so the later cast to the library's enum stays
// in range.
AmrNbEncoder::AmrNbEncoder(bool dtx, int32_t mode) : mode_(mode < 0 || mode > 7 ? 7 : mode), dtx_(dtx ? 1 : 0) {}

AmrNbEncoder::~AmrNbEncoder() { release(); }

void AmrNbEncoder::release() {
    if (state_ == nullptr) return;
    Encoder_Interface_exit(state_);
    state_ = nullptr;
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} destroyed encoder", this);
}

bool AmrNbEncoder::start() {
    if (state_ == nullptr) {
        state_ = Encoder_Interface_init(dtx_);
        if (state_ == nullptr) {
            if (ILogger *log = processLog()) log->error(tag(), "failed to create encoder");
            return false;
        }
        if (ILogger *log = processLog()) log->debug(tag(), "{%p} created encoder", this);
    }
    return IEncoder::start();
}

void AmrNbEncoder::stop() { release(); }

// The requested value is ignored, since an AMR frame is fixed at 20 ms, or 160 samples at 8000 Hz.
void AmrNbEncoder::setFramingMs(uint16_t) {
    framingMs_ = 20;
    setBufferMs(20);
}

int64_t AmrNbEncoder::encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) {
    samplesOut = 0;
    if (state_ == nullptr || out == nullptr) return 0;
    const int16_t *samples = nextPacketSamples();
    if (samples == nullptr) return 0;
    // The largest frame (12.2 kbit/s) is 32 bytes; the library writes no more.
    unsigned char frame[64];
    int n = Encoder_Interface_Encode(state_, static_cast<enum Mode>(mode_), samples, frame, 0);
    if (n < 0) n = 0;
    // The extra 1 is for the 0xF0 byte: a 32-byte frame needs 33 bytes of room.
    if (!fitsOutput(1 + static_cast<size_t>(n), outCapacity)) return 0;
    out[0] = 0xF0;
    memcpy(out + 1, frame, static_cast<size_t>(n));
    packetDone();
    samplesOut = 160;
    return 1 + n;
}
