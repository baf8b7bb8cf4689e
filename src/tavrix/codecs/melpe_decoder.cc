/*
 * Decodes MELPe payloads to 8 kHz mono PCM, one rate-frame after another. start() allocates and
 * initialises the coder state, decode() runs it over as many whole rate-frames as the output can
 * take, and finishDecode() completes the result. The state carries over between packets, so they
 * have to be decoded in order, and stop() discards it.
 */
#include "tavrix/codecs/melpe_decoder.h"

#include "foundation/i_logger.h"
#include "melpe/coder.h"
#include "tavrix/codecs/melpe_state_block.h"

MelpeDecoder::MelpeDecoder(int32_t rate) : rate_(rate) {}

MelpeDecoder::~MelpeDecoder() { release(); }

void MelpeDecoder::release() {
    // Makes the destructor silent after stop(): the log line appears once for each state block
    // freed.
    if (state_ == nullptr) return;
    state_.reset();
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} destroyed decoder", this);
}

bool MelpeDecoder::start() {
    if (state_ == nullptr) {
        int32_t size = 0;
        melpe::melpeDecoderStateSize(&size);
        // A rate without frame sizes leaves the state null and so takes the same error path as a
        // failed allocation.
        if (melpe::melpeFrameSamples(rate_) > 0) state_ = allocateMelpeStateBlock(size);
        if (state_ == nullptr) {
            if (ILogger *log = processLog()) log->error(tag(), "failed to create decoder");
            return false;
        }
        melpe::melpeDecoderInit(reinterpret_cast<melpe::MelpeDecoderState *>(state_.get()));
        if (ILogger *log = processLog()) log->debug(tag(), "{%p} created decoder", this);
    }
    return IDecoder::start();
}

void MelpeDecoder::stop() { release(); }

int32_t MelpeDecoder::decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) {
    decodeStatus = kDecodeOk;
    if (state_ == nullptr || payload == nullptr || out == nullptr) return 0;
    const size_t frameSamples = static_cast<size_t>(melpe::melpeFrameSamples(rate_));
    const uint64_t frameBytes = static_cast<uint64_t>(melpe::melpeFrameBytes(rate_));
    if (frameSamples == 0 || frameBytes == 0) return 0;
    uint64_t frames = payloadBytes / frameBytes;
    // Engine samples one 8 kHz mono sample becomes (1, 2 or 4).
    const int64_t perCodecSample = engineRate_ > 8000 || engineChannels_ > 1
                                       ? (static_cast<int64_t>(engineRate_) * engineChannels_ + 7999) / 8000
                                       : 1;
    // Room is counted in engine samples, so the audio still fits after conversion. At 2400 bit/s
    // (180 samples, 7 bytes) and a 16 kHz mono engine, a capacity of 1000 takes 1000 / (180 * 2) =
    // 2 rate-frames; a 23-byte payload holds 3, so the last is dropped.
    const uint64_t fitting = outCapacity / (frameSamples * static_cast<uint64_t>(perCodecSample));
    if (frames > fitting) {
        if (ILogger *log = processLog()) {
            log->debug(tag(), "{%p} %llu of %llu rate-frames do not fit output capacity %zu - dropped", this,
                       static_cast<unsigned long long>(frames - fitting), static_cast<unsigned long long>(frames),
                       outCapacity);
        }
        frames = fitting;
    }
    if (frames == 0) return 0;
    auto *state = reinterpret_cast<melpe::MelpeDecoderState *>(state_.get());
    // Ascending order matters, as each rate-frame is decoded with the state the previous one left.
    for (uint64_t f = 0; f < frames; f++) {
        melpe::melpeDecode(state, out + f * frameSamples, 0, static_cast<int16_t>(frameSamples),
                           static_cast<int16_t>(rate_), payload + f * frameBytes);
    }
    return finishDecode(out, static_cast<size_t>(frames) * frameSamples, outCapacity);
}
