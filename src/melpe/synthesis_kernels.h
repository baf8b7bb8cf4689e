#pragma once

// The per-period building blocks of the speech synthesis: the noise
// generator, interpolation helpers, the synthesis-side filters, the voicing
// cutoff, the mixed-excitation period and its gain match, and the decoder's
// background-noise tracker. All operate on 16-bit samples with saturating
// arithmetic.

#include <cstdint>

namespace melpe {

constexpr int kMaxPeriod = 160;
constexpr int kMinPeriod = 20;
constexpr int kDispersionMemory = 64;

// Minimal standard generator: seed = 16807 seed mod (2^31 - 1); returns
// seed >> 16 (0..32767). seed starts at 1 and never becomes 0.
int16_t melpeRandom(uint32_t& seed);
// Fills n/2 + 1 values with integers in [0, n).
void melpeRandomFill(uint32_t& seed, int16_t* out, int n);
// Length of one period (20..160 samples) from the interpolated pitch (Q7)
// and jitter (Q15) and one draw of the noise generator.
int melpePeriodLength(int16_t pitch, int16_t jitter, int16_t random);
// out[i] = a[i] (1 - w) + b[i] w, w in Q15; w = 0 copies a, 32767 copies b.
void melpeInterpolateVector(const int16_t* a, const int16_t* b, int16_t* out, int16_t w, int n);
// lo at or below x0, hi at or above x1, linear in between.
int16_t melpeLinearBound(int16_t x, int16_t x0, int16_t x1, int16_t lo, int16_t hi);
// Reflection coefficients k (Q15) of the predictor a (Q12) by the step-down
// recursion; returns the product of (1 - k^2) in Q15.
int16_t melpeLpcToReflection(const int16_t a[10], int16_t k[10]);
// All-pole 1/A(z) in place over n samples; memory holds the ten outputs
// before x (oldest first) and receives the last ten.
void melpeLpcSynthesisFilter(int16_t* x, const int16_t a[10], int16_t memory[10], int n);
// y[n] = c0 x[n] + c1 x[n-1] (Q15) in place; lastInput is x[-1] and
// receives the last input sample.
void melpeTiltFilter(int16_t* x, int16_t c0, int16_t c1, int16_t& lastInput, int n);
// The 65-tap pulse dispersion filter in place; memory holds the 64 inputs
// before x (oldest first) and receives the last 64.
void melpeDispersionFilter(int16_t* x, int16_t memory[kDispersionMemory], int n);
// Binarises bpvc (Q14) and returns the voicing cutoff in Q3 Hz (0 when the
// lowest band is unvoiced).
int16_t melpeVoicingCutoff(int16_t bpvc[5]);
// Background-noise tracker: updates the estimate (Q8 dB) with one gain.
void melpeNoiseEstimate(int16_t& noise, int16_t gain);
// Lowers a gain near the noise level by up to 6 dB.
int16_t melpeNoiseSuppress(int16_t noise, int16_t gain);
// One period of n samples (20..160) of mixed excitation: harmonic
// amplitudes A[0..n/2] in Q13, voicing cutoff fc in Q3 Hz.
void melpeHarmonicPeriod(uint32_t& seed, const int16_t* amplitudes, int16_t cutoff, int n, int16_t* out);
// Inverse real DFT of n/2 + 1 magnitudes (scaled in place) with phases in
// samples (units of 2 pi / n).
void melpeInverseDft(int16_t* magnitudes, const int16_t* phases, int n, int16_t* out);
// Scales a period to an RMS of 10^target (target Q12); the first nine
// samples move from the previous factor (Q13) to the new one, which is kept.
void melpeScaleToGain(int16_t* e, int16_t target, int n, int16_t& previousFactor);

}  // namespace melpe
