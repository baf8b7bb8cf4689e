#pragma once

// The decoder's formant post-filter and its two output sections, run over
// each finished 180-sample frame.

#include <cstdint>

#include "melpe/filters.h"

namespace melpe {

struct MelpePostFilterState {
  int16_t started;  // factors chosen at the first frame, kept until init
  int16_t gamma1;   // Q15 numerator bandwidth factor
  int16_t gamma2;   // Q15 denominator bandwidth factor
  int16_t mu;       // Q15 tilt factor
  int16_t inputMemory[10];
  int16_t outputMemory[10];
  int16_t tiltInput;
  int16_t previousGain;  // Q14
  HighPassSectionState outputSections[2];
};

void melpePostFilterInit(MelpePostFilterState& state);
// Filters one frame in place; the LSFs (Q15) of the previous and the
// current frame are interpolated per 45-sample subframe.
void melpePostFilter(MelpePostFilterState& state, int16_t frame[180], const int16_t previousLsf[10],
                     const int16_t currentLsf[10], int rate);

}  // namespace melpe
