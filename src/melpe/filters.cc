/*
 * Runs filter equations over blocks of samples in place, accumulating in 64 bits before rounding
 * and saturating. The two recursive sections carry their memory from call to call through the
 * state argument, while the LPC filter reads its memory from the samples in front of x.
 */
#include "melpe/filters.h"

#include "melpe/fixed_point.h"

namespace melpe {

void iirSection(int16_t* x, const int16_t coef[6], int16_t state[4], int n) {
  int32_t x2 = state[0], x1 = state[1], y2 = state[2], y1 = state[3];
  for (int t = 0; t < n; ++t) {
    const int32_t in = x[t];
    const int64_t acc = int64_t{coef[0]} * in + int64_t{coef[1]} * x1 + int64_t{coef[2]} * x2 +
                        int64_t{coef[4]} * y1 + int64_t{coef[5]} * y2 + 4096;
    const int16_t y = saturate16(acc >> 13);
    x2 = x1;
    x1 = in;
    y2 = y1;
    y1 = y;
    x[t] = y;
  }
  if (n > 0) {
    state[0] = static_cast<int16_t>(x2);
    state[1] = static_cast<int16_t>(x1);
    state[2] = static_cast<int16_t>(y2);
    state[3] = static_cast<int16_t>(y1);
  }
}

void inputHighPassSection(int16_t* x, const int16_t coef[6], HighPassSectionState& state) {
  for (int t = 0; t < 180; ++t) {
    // Clearing the bit rounds down for either sign: 7 becomes 6 and -3 becomes -4.
    const int16_t in = static_cast<int16_t>(x[t] & ~1);
    // Both y and coef are Q13, so their product is shifted by 13 to match the Q13 of coef times x.
    int64_t acc = ((int64_t{coef[4]} * state.y1 + int64_t{coef[5]} * state.y2) >> 13) + int64_t{coef[0]} * in +
                  int64_t{coef[1]} * state.x1 + int64_t{coef[2]} * state.x2;
    // Bounded by the filter's gain for any input; the clamp only keeps the
    // memory inside its 32 bits.
    const int32_t kept = saturate32(acc);
    x[t] = saturate16((int64_t{kept} + 4096) >> 13);
    state.x2 = state.x1;
    state.x1 = in;
    state.y2 = state.y1;
    state.y1 = kept;
  }
}

void melpeZeroFilter(int16_t* x, const int16_t a[10], int n) {
  // Runs backwards so that x[t - i] is still unfiltered input; going forwards would feed outputs
  // back in.
  for (int t = n - 1; t >= 0; --t) {
    int64_t acc = int64_t{x[t]} * 4096 + 2048;
    for (int i = 1; i <= 10; ++i) acc += int64_t{a[i - 1]} * x[t - i];
    x[t] = saturate16(acc >> 12);
  }
}

void melpeWeightFourier(const int16_t in[10], const int16_t w[10], int16_t out[10]) {
  // w is Q14, so a weight of 16384 leaves the magnitude unchanged.
  for (int i = 0; i < 10; ++i) out[i] = static_cast<int16_t>((int32_t{in[i]} * w[i]) >> 14);
}

}  // namespace melpe
