#pragma once

// The speech coder's outer face: the nine plain functions through which a
// codec adapter sizes, initialises and drives one encoder or decoder. The
// caller allocates the state blocks (sizes from the size functions) and
// passes one whole rate-frame per call: 180, 540 or 720 samples and 7, 11 or
// 7 bytes at 2400, 1200 or 600 bit/s. No function reports failure; the
// frame functions answer 0 for an unsupported rate, and encode and decode
// then write nothing (decode still emits held samples).

#include <cstdint>

namespace melpe {

struct MelpeEncoderState;
struct MelpeDecoderState;

void melpeEncoderStateSize(int32_t* size);
void melpeEncoderInit(MelpeEncoderState* state);
// speech holds one rate-frame; unless bypass is non-zero the noise
// pre-processor runs over it in place.
void melpeEncode(MelpeEncoderState* state, int16_t* speech, int32_t bypass, int16_t rate, uint8_t* out);

void melpeDecoderStateSize(int32_t* size);
void melpeDecoderInit(MelpeDecoderState* state);
// A non-zero bypass skips the post-filter; samples is the rate's
// melpeFrameSamples value.
void melpeDecode(MelpeDecoderState* state, int16_t* out, int32_t bypass, int16_t samples, int16_t rate,
                 const uint8_t* in);

int32_t melpeFrameBytes(int32_t rate);
double melpeFrameDurationMs(int32_t rate);
int32_t melpeFrameSamples(int32_t rate);

}  // namespace melpe
