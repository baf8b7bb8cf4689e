#pragma once

// The pitch and level measures the low-rate encoders' superframe smoothing
// shares (defined with the 1200 bit/s smoothing).

#include <cstdint>

#include "melpe/analysis_state.h"

namespace melpe {

// |a - b| / max(a, b) of two Q7 lags, Q15.
int16_t pitchRelativeDistance(int16_t a, int16_t b);
// About log10(w 10^a + (1 - w) 10^c) of two Q11 log energies, w Q15.
int16_t smoothLogLevel(int16_t a, int16_t weight, int16_t c);
// 1 when the log energies around half frame k fall (decay) or rise (onset)
// markedly.
int energyDecayTest(const HalfFrameRecord records[], int k);
int energyOnsetTest(const HalfFrameRecord records[], int k);

}  // namespace melpe
