#pragma once

// The decoder's state block: plain data, initialised by melpeDecoderInit.

#include <cstdint>

#include "melpe/frame_parameters.h"
#include "melpe/superframe_1200.h"
#include "melpe/superframe_600.h"
#include "melpe/synthesis.h"

namespace melpe {

struct MelpeDecoderState {
  MelpeSynthesisState synthesis;  // also holds the held samples
  MelpeFrameParameters frames[4];
  MelpeQuantIndices indices;
  int16_t previousGain2400;  // Q8 dB, the last decoded second gain
  int16_t gainError2400;     // the last interpolated gain was taken as a bit error
  // 1200 bit/s superframe memories.
  Melpe1200DecoderMemory superframe1200;
  Melpe600DecoderMemory coder600;
};

// The 2400 bit/s gain decoder: second gain from its 5-bit index, first gain
// from the 3-bit index (0 = interpolated, with the one-off bit-error rule).
void melpeDecodeGains(int16_t& previousGain, int16_t& errorFlag, const int16_t gainIndex[2], int16_t gain[2]);
// Band voicing from the unvoiced flag and the 4-bit index (index 1 reads as 0).
void melpeDecodeVoicing(int16_t uvFlag, int16_t bpvcIndex, int16_t bpvc[5]);
// Decodes one unpacked 2400 bit/s frame from state.indices into frame; an
// erased frame repeats the previous one at its second gain.
void melpeDecodeFrame2400(MelpeDecoderState& state, bool erased, MelpeFrameParameters& frame);

}  // namespace melpe
