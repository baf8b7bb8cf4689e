#pragma once

// Second-order filter sections and the LPC inverse filter.

#include <cstdint>

namespace melpe {

// Memories of one iirSection call: {x[t-2], x[t-1], y[t-2], y[t-1]}.
using IirSectionState = int16_t[4];

// Memories of one inputHighPassSection: the y are the unshifted Q13
// accumulators, kept at full precision so that the 60 Hz-class high pass
// stays stable.
struct HighPassSectionState {
  int16_t x2;
  int16_t x1;
  int32_t y2;
  int32_t y1;
};

// One second-order section in place over n samples; coef = {b0, b1, b2, a0,
// a1, a2} in Q13 (a0 unused; a1, a2 carry the sign of the feedback).
void iirSection(int16_t* x, const int16_t coef[6], int16_t state[4], int n);
// The same section over exactly 180 samples with full-precision feedback;
// every input sample has its least significant bit cleared first.
void inputHighPassSection(int16_t* x, const int16_t coef[6], HighPassSectionState& state);
// In place y[n] = x[n] + sum a[i-1] x[n-i] (a in Q12, i = 1..10) over n
// samples; the ten samples before x are the filter memory.
void melpeZeroFilter(int16_t* x, const int16_t a[10], int n);
void melpeWeightFourier(const int16_t in[10], const int16_t w[10], int16_t out[10]);

}  // namespace melpe
