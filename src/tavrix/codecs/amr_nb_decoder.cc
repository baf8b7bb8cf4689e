/*
 * Turns one AMR payload into up to 160 PCM samples through a library state that start() creates
 * and stop() or the destructor frees. decode() strips an optional leading byte, checks the length
 * against the frame type, and only then calls the library.
 */
#include "tavrix/codecs/amr_nb_decoder.h"

#include <opencore-amrnb/interf_dec.h>

#include <cstring>

#include "foundation/i_logger.h"

int32_t AmrNbDecoder::frameBytesForType(int32_t type) {
    // Modes 4.75 to 12.2 kbit/s, the comfort-noise frame, then no data.
    static const int32_t kBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, -1, -1, -1, -1, -1, -1, 0};
    return type >= 0 && type < 16 ? kBytes[type] : -1;
}

AmrNbDecoder::AmrNbDecoder() = default;

AmrNbDecoder::~AmrNbDecoder() { release(); }

void AmrNbDecoder::release() {
    if (state_ == nullptr) return;
    Decoder_Interface_exit(state_);
    state_ = nullptr;
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} destroyed decoder", this);
}

// An existing state is kept, so a repeated start() does not reset the decoder's history.
bool AmrNbDecoder::start() {
    if (state_ == nullptr) {
        state_ = Decoder_Interface_init();
        if (state_ == nullptr) {
            if (ILogger *log = processLog()) log->error(tag(), "failed to create decoder");
            return false;
        }
        if (ILogger *log = processLog()) log->debug(tag(), "{%p} created decoder", this);
    }
    return IDecoder::start();
}

void AmrNbDecoder::stop() { release(); }

int32_t AmrNbDecoder::decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) {
    decodeStatus = kDecodeOk;
    if (state_ == nullptr || payload == nullptr || out == nullptr) return 0;
    // This cannot swallow a real frame header: read as one, 0xF0 gives type 14, which the table
    // refuses.
    if (payloadBytes > 0 && payload[0] == 0xF0) {
        payload += 1;
        payloadBytes -= 1;
    }
    if (payloadBytes == 0) {
        decodeStatus = kDecodeRejected;
        return 0;
    }
    // The type sits in bits 3 to 6. For example, 0x3C gives 7, so 31 bytes must follow and the
    // payload needs at least 32.
    int32_t bytes = frameBytesForType((payload[0] >> 3) & 0x0F);
    if (bytes < 0 || payloadBytes < 1 + static_cast<uint64_t>(bytes)) {
        decodeStatus = kDecodeRejected;
        return 0;
    }
    // The library reads the frame by its own table: hand it a padded copy so
    // that it can never read past what arrived.
    unsigned char frame[64];
    memset(frame, 0, sizeof(frame));
    memcpy(frame, payload, 1 + static_cast<size_t>(bytes));
    // The library writes a full 160 samples, so it gets a local buffer, and only what fits
    // outCapacity is copied on.
    short pcm[160];
    Decoder_Interface_Decode(state_, frame, pcm, 0);
    size_t count = outCapacity < 160 ? outCapacity : 160;
    memcpy(out, pcm, count * sizeof(short));
    return finishDecode(out, count, outCapacity);
}
