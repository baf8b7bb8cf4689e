#pragma once

// Frame analysis: the input high pass and the per-frame driver that turns
// speech into one frame's unquantised parameters, with the gain, peakiness
// and Fourier-magnitude measurements.

#include <cstdint>

#include "melpe/analysis_state.h"
#include "melpe/frame_parameters.h"

namespace melpe {

// Copies the 180 input samples to destination and high-passes them there.
void melpeInputHighPass(const int16_t* input, int16_t* destination, HighPassSectionState state[3]);
// Analyses the frame whose base is speech (the analysis buffer from sample
// 180 j): fills pitch, lsf, gain, jitter, bpvc, fsMag (flat) and, at 1200
// and 600 bit/s, uvFlag and the half-frame records 2j+3 and 2j+4. Returns
// the frame's LPC predictor in lpc (Q12).
void melpeAnalyzeFrame(MelpeAnalysisState& state, const int16_t* speech, MelpeFrameParameters& frame, int j,
                       int rate, int16_t lpc[10]);
// One call's worth of input (1, 3 or 4 frames of 180 samples at 2400, 1200
// or 600 bit/s): high pass, analysis of every frame and the move of the
// analysis buffer. Returns false, doing nothing, for another rate.
bool melpeAnalyzeCall(MelpeAnalysisState& state, const int16_t* input, int rate, MelpeFrameParameters frames[4],
                      int16_t lpc[4][10]);

int16_t residualPeakiness(const int16_t* residual);
// centre points at the window's centre; pitch Q7; lengths in samples.
int16_t frameGainDb(const int16_t* centre, int16_t pitch, int minLength, int maxLength);
void fourierMagnitudes(const int16_t* residual, int16_t* magnitudes, int16_t pitch, int count);

}  // namespace melpe
