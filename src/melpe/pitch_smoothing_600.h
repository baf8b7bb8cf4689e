#pragma once

// Pitch smoothing across the four frames of a 600 bit/s superframe: each
// voiced frame's pitch is checked against the half-frame pitch candidates
// (tracked by dynamic programming), its neighbours and the previous
// superframe's pitch, and doubled, halved or spiked values are replaced.
// Also keeps the background and floor levels of the half-frame
// classification.

#include <cstdint>

#include "melpe/analysis_state.h"
#include "melpe/frame_parameters.h"

namespace melpe {

struct PitchSmoothing600 {
  int16_t previousPitch;     // Q7, the previous superframe's last pitch, fraction cleared
  int16_t previousUnvoiced;  // the previous superframe's last frame was unvoiced
  int16_t voicedRun;         // consecutive voiced frames
};

void pitchSmoothing600Init(PitchSmoothing600& state);

// Replaces the pitch of the four analysed frames; analysis holds the
// superframe's half-frame records and candidate lists (numbers 0..10) and
// the levels. Moves records 8..10 to 0..2 for the next superframe.
void melpeSuperframeSmooth600(PitchSmoothing600& state, MelpeAnalysisState& analysis, MelpeFrameParameters frames[4]);

// The lag (Q7) at the start of the cheapest path through lists first..first
// + extra of 10 candidates each.
int16_t trackPitchCandidates600(const HalfFrameAnalysis& h, int first, int extra);
// The candidate of list n nearest to the lag a (Q7): the best-correlated
// within 0.2 of a, else the closest.
int nearestPitchCandidate600(const HalfFrameAnalysis& h, int16_t a, int n);

}  // namespace melpe
