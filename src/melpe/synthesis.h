#pragma once

// The decoder's speech synthesis: one frame's parameters into 180 output
// samples, pitch period by pitch period, with the background-noise
// attenuation, the hold buffer for the period that passes the frame's end
// and the post-filter.

#include <cstdint>

#include "melpe/frame_parameters.h"
#include "melpe/synthesis_kernels.h"
#include "melpe/synthesis_post_filter.h"

namespace melpe {

struct MelpeSynthesisState {
  int16_t firstFrame;       // 1 until the first frame has set the noise estimate
  int16_t noiseGain;        // Q8 dB background-noise estimate
  int16_t previousLpcGain;  // Q15
  int16_t previousTilt;     // Q15
  int16_t synthesisMemory[10];
  int16_t poleMemory[10];
  int16_t tiltInput;
  int16_t dispersionMemory[kDispersionMemory];
  MelpeFrameParameters previous;
  // Samples of the last period that passed the end of the previous frame;
  // holdCount of them (0..159) start the next frame.
  int16_t hold[kMaxPeriod];
  int16_t holdCount;
  int16_t erased;  // the frame being synthesised repeats the previous one
  uint32_t seed;
  int16_t previousGainFactor;  // Q13
  MelpePostFilterState postFilter;
};

// The previous-frame record a decoder starts from: pitch 50.0, evenly spaced
// LSFs, gains 0 dB, unvoiced, flat Fourier magnitudes.
MelpeFrameParameters melpeInitialPreviousFrame();
void melpeSynthesisInit(MelpeSynthesisState& state);

// Synthesises one frame. output[holdCount..179] is written here (the caller
// has already placed the held samples in front); the overflow goes to the
// hold buffer. frame is modified (attenuated gains, rate defaults, binarised
// voicing). A non-zero bypass skips the post-filter and output sections.
void melpeSynthesizeFrame(MelpeSynthesisState& state, MelpeFrameParameters& frame, int16_t output[180],
                          int32_t bypass, int rate);

}  // namespace melpe
