#pragma once

// Pitch searches and band-pass voicing. Pitch values are Q7 samples
// (20.0..160.0), correlations Q14. The signal pointers given to the searches
// point at the analysis centre of a 321-sample buffer (index 160).

#include <cstdint>

#include "melpe/analysis_state.h"

namespace melpe {

constexpr int kPitchCentre = 160;

int16_t pitchScaleBuffer(int16_t* buffer);
int16_t pitchFirstSearch(const int16_t* centre);
int16_t pitchIntegerSearch(const int16_t* centre, int16_t* correlation, int lo, int hi, int windowLength);
int16_t pitchFractional(const int16_t* centre, int16_t* correlation, int16_t pitch, int range);
int16_t pitchDoublingCheck(const int16_t* centre, int16_t* correlation, int16_t pitch, int16_t threshold);
// speech points at the frame's analysis base (position 0); fills bpvc[0..4]
// and the refined pitch Pv with its band-0 correlation.
void bandVoicingAnalysis(MelpeAnalysisState& state, const int16_t* speech, int16_t bpvc[5], int16_t* pitch,
                         int16_t* correlation);
// Rectified envelope in place over 321 samples; previousInput and
// previousOutput[2] = {y[t-2], y[t-1]} carry the detector between calls.
void envelopeFilter(int16_t* band, int16_t* previousInput, int16_t previousOutput[2]);
// residual points at position 90 of the LPC residual (321 samples).
int16_t pitchFinal(MelpeAnalysisState& state, const int16_t* speech, const int16_t* residual, int16_t pv,
                   int16_t averagePitch, int16_t* correlation);
int16_t pitchAverageUpdate(MelpeAnalysisState& state, int16_t pitch, int16_t correlation);

}  // namespace melpe
