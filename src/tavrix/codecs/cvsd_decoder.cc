/*
 * Rebuilds PCM by feeding each payload bit to the shared adaptation state and writing out the
 * integrator after it. Starting does not reset that state, so packets have to be decoded in stream
 * order.
 */
#include "tavrix/codecs/cvsd_decoder.h"

#include "foundation/i_logger.h"

CVSDDecoder::CVSDDecoder() = default;

CVSDDecoder::~CVSDDecoder() {
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} destroyed decoder", this);
}

bool CVSDDecoder::start() {
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} created decoder", this);
    return IDecoder::start();
}

void CVSDDecoder::stop() {}

int32_t CVSDDecoder::decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) {
    decodeStatus = kDecodeOk;
    if (payload == nullptr || out == nullptr) return 0;
    uint64_t samples = payloadBytes * 8;
    // Bits beyond the output capacity are dropped and never reach the state.
    if (samples > outCapacity) samples = outCapacity;
    for (uint64_t k = 0; k < samples; k++) {
        int32_t bit = (payload[k / 8] >> (7 - (k % 8))) & 1;
        state_.applyBit(bit);
        float v = state_.integrator;
        // Only the copy is clamped. The integrator keeps its full value, as it does in the
        // encoder, so both sides stay equal.
        if (v > 32767.0f) v = 32767.0f;
        if (v < -32768.0f) v = -32768.0f;
        out[k] = static_cast<int16_t>(v);
    }
    return finishDecode(out, static_cast<size_t>(samples), outCapacity);
}
