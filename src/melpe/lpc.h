#pragma once

// LPC analysis and the LPC <-> LSF conversions. The predictor convention is
// A(z) = 1 + sum a[i-1] z^-i, i = 1..10, with a in Q12; LSFs are Q15
// fractions of 4000 Hz.

#include <cstdint>

namespace melpe {

// Windowed, normalised, lag-windowed autocorrelation r[0..order] (Q15) of
// 200 samples; order 10 or 16.
void lpcAutocorrelation(const int16_t* signal, int16_t* r, int order);
// Predictor a[0..9] (Q12) from r[0..10]; returns the prediction error (Q15).
int16_t levinsonDurbin(const int16_t r[11], int16_t a[10]);
void lpcBandwidthExpand(const int16_t a[10], int16_t out[10], int16_t gamma);
void lpcToLsf(const int16_t a[10], int16_t lsf[10]);
// Sorts lsf in place and converts it.
void lsfToLpc(int16_t lsf[10], int16_t a[10]);
// Sorts and enforces a minimum spacing delta (0 only sorts).
void lsfOrderAndSpace(int16_t lsf[10], int16_t delta);

}  // namespace melpe
