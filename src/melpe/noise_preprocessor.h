#pragma once

// Suppression of stationary background noise in the encoder's input, in
// 256-sample blocks with 76 samples of overlap: the noise spectrum is
// tracked by minimum statistics on an optimally smoothed periodogram and
// every bin is weighted by a log-spectral-amplitude gain with speech-presence
// uncertainty and an adaptive floor. Quantities of large range are held as a
// normalised int16 mantissa and an int16 exponent. The processed speech is
// delayed by 76 samples.

#include <cstdint>

namespace melpe {

constexpr int kNppBins = 129;
constexpr int kNppOverlap = 76;
constexpr int kNppBlock = 256;
constexpr int kNppSubwindows = 8;

// (m / 32768) * 2^e with |m| in [16384, 32767], or m = 0.
struct NppValue {
  int16_t m;
  int16_t e;
};

struct NoisePreprocessorState {
  int16_t firstCall;   // 1 after init: the next call builds the initial estimate
  int16_t firstBlock;  // 1 until the first block after the estimate is done
  int16_t frameCount;  // saturates at 50
  int16_t subframeCounter;  // 0..8 within the subwindow
  int16_t subwindowIndex;   // 0..7
  int16_t history[kNppOverlap];
  int16_t tail[kNppOverlap];

  NppValue smoothed[kNppBins];  // smoothed periodogram
  int16_t alpha[kNppBins];      // its smoothing factor, Q15
  NppValue moment1[kNppBins];
  NppValue moment2[kNppBins];
  int16_t inverseDof[kNppBins];  // Q15, at most 0.5
  NppValue windowMinimum[kNppBins];
  NppValue subwindowMinimum[kNppBins];
  NppValue storedMinimum[kNppSubwindows][kNppBins];
  NppValue overallMinimum[kNppBins];
  int16_t localMinimum[kNppBins];
  NppValue noise[kNppBins];           // noise power estimate
  NppValue noiseReference[kNppBins];  // sqrt(2) * noise
  NppValue prioriSnr[kNppBins];
  NppValue amplitude[kNppBins];  // previous frame's gain * |Y|
  int16_t absenceIndicator[kNppBins];  // Q15
  int16_t absenceProbability[kNppBins];  // Q15

  int16_t alphaCorrection;  // Q15
  int16_t averageInverseDof;  // Q15
  int16_t gainFloor;  // Q15
  NppValue totalNoiseReference;
  NppValue longTermEnergy;
  NppValue segmentalSnr;
  NppValue savedSnr;
};

// Sets the first-call flag and clears the frame counter; the first call
// builds everything else from its input.
void noisePreprocessInit(NoisePreprocessorState& state);

// One 180-sample frame; input and output may be the same buffer. On the
// first call at 1200 bit/s the input is read 76 samples past the frame (the
// rest of the rate-frame), so 256 samples must be readable there.
void noisePreprocessFrame(NoisePreprocessorState& state, const int16_t* input, int16_t* output, int rate);

}  // namespace melpe
