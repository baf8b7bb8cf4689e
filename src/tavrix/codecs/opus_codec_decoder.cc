/*
 * Decodes Opus packets to mono PCM at the engine rate and fills in for lost ones. decode()
 * remembers the length of each frame it decodes, and concealLoss() asks the same decoder for that
 * much substitute audio. Until a first packet has been decoded after start(), concealment yields
 * nothing.
 */
#include "tavrix/codecs/opus_codec_decoder.h"

#include <opus.h>

#include <climits>

#include "foundation/i_logger.h"

namespace {
// What the inbound processor's buffer holds; no Opus packet comes near it.
const size_t kMaxDecodeSamples = 40000;
} // namespace

OpusCodecDecoder::OpusCodecDecoder() = default;

OpusCodecDecoder::~OpusCodecDecoder() { release(); }

void OpusCodecDecoder::release() {
    lastFrameSamples_ = 0;
    if (decoder_ == nullptr) return;
    opus_decoder_destroy(decoder_);
    decoder_ = nullptr;
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} destroyed decoder", this);
}

bool OpusCodecDecoder::start() {
    // Cleared even when an existing decoder is kept.
    lastFrameSamples_ = 0;
    if (decoder_ == nullptr) {
        int error = OPUS_OK;
        // Opus accepts only 8, 12, 16, 24 and 48 kHz; another engine rate ends in the error path
        // below.
        decoder_ = opus_decoder_create(engineRate_, 1, &error);
        if (error < 0 || decoder_ == nullptr) {
            if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
            decoder_ = nullptr;
            if (ILogger *log = processLog()) log->error(tag(), "failed to create decoder");
            return false;
        }
        if (ILogger *log = processLog()) log->debug(tag(), "{%p} created decoder", this);
    }
    return IDecoder::start();
}

void OpusCodecDecoder::stop() { release(); }

int32_t OpusCodecDecoder::decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) {
    decodeStatus = kDecodeOk;
    if (decoder_ == nullptr || out == nullptr || outCapacity == 0) return 0;
    // The length is narrowed to a 32-bit signed value for Opus, so a larger one is refused instead
    // of wrapping.
    if (payloadBytes > INT32_MAX) {
        decodeStatus = kDecodeRejected;
        return 0;
    }
    size_t room = outCapacity < kMaxDecodeSamples ? outCapacity : kMaxDecodeSamples;
    int n = opus_decode(decoder_, payload, static_cast<opus_int32>(payloadBytes), out, static_cast<int>(room), 0);
    if (n <= 0) {
        decodeStatus = kDecodeRejected;
        // A negative Opus error code is passed on to the caller, whereas concealLoss() reports its
        // failures as 0.
        return n;
    }
    // Taken before finishDecode(), so it counts Opus's own mono samples: a 20 ms packet at 16 kHz
    // stores 320.
    lastFrameSamples_ = n;
    return finishDecode(out, static_cast<size_t>(n), outCapacity);
}

int32_t OpusCodecDecoder::concealLoss(int16_t *out, size_t outCapacity) {
    decodeStatus = kDecodeOk;
    if (decoder_ == nullptr || lastFrameSamples_ <= 0 || out == nullptr) return 0;
    // Too small a buffer yields 0 but leaves decodeStatus at kDecodeOk, as the decoder has not
    // run.
    if (outCapacity < static_cast<size_t>(lastFrameSamples_)) {
        if (ILogger *log = processLog()) {
            log->warning(tag(), "PLC frame size %d exceeds output capacity %zu", lastFrameSamples_, outCapacity);
        }
        return 0;
    }
    // A null payload of length 0 asks Opus for loss concealment, and the frame size then has to be
    // exactly the duration that is missing.
    int n = opus_decode(decoder_, nullptr, 0, out, lastFrameSamples_, 0);
    if (n <= 0) {
        decodeStatus = kDecodeRejected;
        return 0;
    }
    return finishDecode(out, static_cast<size_t>(n), outCapacity);
}
