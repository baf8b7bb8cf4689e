/*
 * Packs 20 ms frames of 8000 Hz audio into one Speex bit stream per packet. The constructor only
 * stores the settings; start() hands them to a new libspeex encoder, and stop() discards it
 * together with its history. encode() takes a packet's samples from the base class, and
 * setFramingMs() decides how many frames that packet holds.
 */
#include "tavrix/codecs/speex_nb_encoder.h"

#include <speex/speex.h>

#include <cstring>

#include "foundation/i_logger.h"

SpeexNbEncoder::SpeexNbEncoder(bool dtx, bool vbr, int32_t bitRate) : bitRate_(bitRate), vbr_(vbr), dtx_(dtx) {}

SpeexNbEncoder::~SpeexNbEncoder() { release(); }

void SpeexNbEncoder::release() {
    if (state_ == nullptr) return;
    speex_bits_destroy(bits_.get());
    bits_.reset();
    speex_encoder_destroy(state_);
    state_ = nullptr;
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} destroyed encoder", this);
}

// The frame is fixed at 20 ms, so 60 stays 60 while 50 falls back to 20.
void SpeexNbEncoder::setFramingMs(uint16_t ms) { applyFramingMs(ms % 20 == 0 ? ms : 20, 20); }

size_t SpeexNbEncoder::packetBytesForFraming(uint16_t ms) {
    // 24600 bit/s is the highest narrowband mode.
    int32_t rate = bitRate_ > 0 && bitRate_ < 24600 ? bitRate_ : 24600;
    // There are 50 frames a second, and a frame's bits are rounded up to whole bytes: 8000 bit/s
    // gives 160 bits or 20 bytes, so 60 ms comes to 3 * 20 + 1 = 61 bytes.
    size_t frameBytes = static_cast<size_t>((rate / 50 + 7) / 8);
    return static_cast<size_t>(ms / 20) * frameBytes + 1;
}

bool SpeexNbEncoder::start() {
    // Settings reach the library only when the state is created; a start() on a running encoder
    // changes none of them.
    if (state_ == nullptr) {
        state_ = speex_encoder_init(speex_lib_get_mode(SPEEX_MODEID_NB));
        if (state_ == nullptr) {
            if (ILogger *log = processLog()) log->error(tag(), "failed to create encoder");
            return false;
        }
        bits_.reset(new SpeexBits());
        speex_bits_init(bits_.get());
        spx_int32_t value = 8000;
        speex_encoder_ctl(state_, SPEEX_SET_SAMPLING_RATE, &value);
        value = bitRate_;
        speex_encoder_ctl(state_, SPEEX_SET_BITRATE, &value);
        value = vbr_ ? 1 : 0;
        speex_encoder_ctl(state_, SPEEX_SET_VBR, &value);
        value = dtx_ ? 1 : 0;
        speex_encoder_ctl(state_, SPEEX_SET_DTX, &value);
        // Read back for the log because the library may settle on values other than those
        // requested, the bit rate above all.
        spx_int32_t sr = 0, br = 0, vbr = 0, dtx = 0, cx = 0;
        speex_encoder_ctl(state_, SPEEX_GET_SAMPLING_RATE, &sr);
        speex_encoder_ctl(state_, SPEEX_GET_BITRATE, &br);
        speex_encoder_ctl(state_, SPEEX_GET_VBR, &vbr);
        speex_encoder_ctl(state_, SPEEX_GET_DTX, &dtx);
        speex_encoder_ctl(state_, SPEEX_GET_COMPLEXITY, &cx);
        if (ILogger *log = processLog()) {
            log->debug(tag(), "{%p} created encoder sr=%d, br=%d, vbr=%d, dtx=%d, cx=%d", this, static_cast<int>(sr),
                       static_cast<int>(br), static_cast<int>(vbr), static_cast<int>(dtx), static_cast<int>(cx));
        }
    }
    return IEncoder::start();
}

void SpeexNbEncoder::stop() { release(); }

int64_t SpeexNbEncoder::encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) {
    // Cleared first so that each early return reports no samples consumed.
    samplesOut = 0;
    if (state_ == nullptr || out == nullptr) return 0;
    const size_t frames = framingMs_ / 20;
    if (frames == 0) return 0;
    const int16_t *samples = nextPacketSamples();
    if (samples == nullptr) return 0;
    // Reset once per packet, not per frame, so that the frames follow one another in a single
    // stream.
    speex_bits_reset(bits_.get());
    spx_int16_t frame[160];
    for (size_t f = 0; f < frames; f++) {
        // libspeex may overwrite its input, so it gets a copy and the base class's samples stay
        // intact.
        memcpy(frame, samples + f * 160, sizeof(frame));
        speex_encode_int(state_, frame, bits_.get());
    }
    size_t bytes = static_cast<size_t>(speex_bits_nbytes(bits_.get()));
    size_t room = outCapacity < kMaxSpeexPacketBytes ? outCapacity : kMaxSpeexPacketBytes;
    // A cut bit stream would not decode: drop the packet instead.
    if (!fitsOutput(bytes, room)) return 0;
    int written = speex_bits_write(bits_.get(), reinterpret_cast<char *>(out), static_cast<int>(room));
    packetDone();
    // Counts input samples, not bytes: 60 ms gives 3 * 160 = 480.
    samplesOut = frames * 160;
    return written;
}
