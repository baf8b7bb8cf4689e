/*
 * Turns Speex narrowband payloads into 8000 Hz PCM through libspeex. start() creates the decoder
 * state and its bit reader together and release() frees both, so state_ being non-null also means
 * bits_ is usable. decode() returns 0 before start() and after stop().
 */
#include "tavrix/codecs/speex_nb_decoder.h"

#include <speex/speex.h>

#include <climits>

#include "foundation/i_logger.h"

SpeexNbDecoder::SpeexNbDecoder() = default;

SpeexNbDecoder::~SpeexNbDecoder() { release(); }

// Runs from both stop() and the destructor; the null check makes a second call do nothing.
void SpeexNbDecoder::release() {
    if (state_ == nullptr) return;
    speex_bits_destroy(bits_.get());
    bits_.reset();
    speex_decoder_destroy(state_);
    state_ = nullptr;
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} destroyed decoder", this);
}

bool SpeexNbDecoder::start() {
    // A repeated start() keeps the running decoder and its history; only stop() then start() gives
    // a fresh one.
    if (state_ == nullptr) {
        state_ = speex_decoder_init(speex_lib_get_mode(SPEEX_MODEID_NB));
        if (state_ == nullptr) {
            if (ILogger *log = processLog()) log->error(tag(), "failed to create decoder");
            return false;
        }
        bits_.reset(new SpeexBits());
        speex_bits_init(bits_.get());
        spx_int32_t value = 8000;
        speex_decoder_ctl(state_, SPEEX_SET_SAMPLING_RATE, &value);
        value = 1;
        speex_decoder_ctl(state_, SPEEX_SET_ENH, &value);
        if (ILogger *log = processLog()) log->debug(tag(), "{%p} created decoder", this);
    }
    return IDecoder::start();
}

void SpeexNbDecoder::stop() { release(); }

int32_t SpeexNbDecoder::decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) {
    decodeStatus = kDecodeOk;
    if (state_ == nullptr || payload == nullptr || out == nullptr || payloadBytes == 0) return 0;
    // libspeex counts bits in an int, so a payload over 268,435,455 bytes would overflow that
    // count.
    if (payloadBytes > INT_MAX / 8) {
        decodeStatus = kDecodeRejected;
        return 0;
    }
    speex_bits_read_from(bits_.get(), reinterpret_cast<const char *>(payload), static_cast<int>(payloadBytes));
    if (speex_bits_remaining(bits_.get()) <= 0) return 0;
    size_t count = 0;
    // Only whole frames are written: room for 400 samples takes two frames (320), since a third
    // would need 480.
    while (count + 160 <= outCapacity) {
        // A negative result means end of stream or corrupt data; frames decoded before it are
        // kept.
        if (speex_decode_int(state_, bits_.get(), out + count) < 0) break;
        count += 160;
        if (speex_bits_remaining(bits_.get()) <= 0) break;
    }
    return finishDecode(out, count, outCapacity);
}
