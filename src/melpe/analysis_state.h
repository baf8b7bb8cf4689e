#pragma once

// The encoder's analysis state: plain data, no pointers into itself, so a
// block can be copied (tests replay a frame from a copy).

#include <cstdint>

#include "melpe/filters.h"

namespace melpe {

constexpr int kAnalysisBufferSamples = 1080;
constexpr int kPitchBufferSamples = 321;
constexpr int kBandKeptSamples = 141;
constexpr int kHalfFrameKept = 130;
constexpr int kHalfFrameBuffer = 220;

// One 90-sample half frame.
struct HalfFrameRecord {
  int16_t voicingClass;     // 0 voiced, 1 unvoiced, 3 silence
  int16_t logEnergy;        // Q11 log10 of the sum of squares
  int16_t zeroCrossings;    // Q15 fraction of sign changes
  int16_t peakiness;        // Q11 rms / mean magnitude
  int16_t bestCorrelation;  // Q15
  int16_t bestLag;          // 20..147 samples
};

constexpr int16_t kHalfFrameVoiced = 0;
constexpr int16_t kHalfFrameUnvoiced = 1;
constexpr int16_t kHalfFrameSilence = 3;

// The half-frame analysis of one rate: records and candidate lists of the
// current superframe's half frames (number 2j + 3 + i) and the three before.
struct HalfFrameAnalysis {
  HalfFrameRecord records[11];
  int16_t candidateLag[11][10];
  int16_t candidateCorrelation[11][10];
  int16_t preFiltered[kHalfFrameBuffer];
  int16_t whitened[kHalfFrameBuffer];
  int16_t lowPassed[kHalfFrameBuffer];
  int16_t lowPassState[3][4];
  int16_t firstUse;
};

struct MelpeAnalysisState {
  // The analysis speech buffer: at 2400 bit/s the newest frame sits at
  // 231..410; at 1200 and 600 bit/s frame j of a call at 360+180j..539+180j.
  int16_t speech[kAnalysisBufferSamples];
  HighPassSectionState inputHighPass[3];

  int16_t speechLowPass[3][4];
  int16_t residualLowPass[3][4];
  int16_t bandFilter[5][3][4];
  int16_t bandKept[5][kBandKeptSamples];
  // Envelope detector of bands 1..4, unscaled: previous input sample and
  // the two previous outputs.
  int16_t envelopeInput[5];
  int16_t envelopeOutput[5][2];

  int16_t integerPitch;          // Q7
  int16_t previousIntegerPitch;  // Q7
  int16_t averagePitch;          // Q7
  int16_t averageHistory[3];     // Q7
  int16_t work[kPitchBufferSamples];

  HalfFrameAnalysis halfFrame1200;
  HalfFrameAnalysis halfFrame600;
  int16_t backgroundLevel;  // Q11 log energy, maintained by the 1200 bit/s coder
  int16_t floorLevel;       // Q11 log energy
};

void melpeAnalysisInit(MelpeAnalysisState& state);

// Moves the last three half-frame records and candidate lists of a rate's
// superframe to the front, ready for the next superframe.
void halfFrameAdvance(HalfFrameAnalysis& analysis, int rate);

}  // namespace melpe
