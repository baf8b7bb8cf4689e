#pragma once

// The 1200 bit/s quantisers of a superframe's three frames: the joint pitch
// quantiser, the gain vector quantiser, the jitter (aperiodic flag) decision
// and the Fourier-magnitude quantiser. Each writes its indices and replaces
// the frames' parameters by the values the decoder will rebuild.

#include <cstdint>

#include "melpe/frame_parameters.h"

namespace melpe {

constexpr int kSuperframe1200 = 3;
constexpr int16_t kLogPitch50 = 6963;  // log10 50, Q12

// The encoder's memories across superframes (the 2400 bit/s path leaves
// them alone).
struct Melpe1200QuantState {
  int16_t previousUvFlag;             // last frame's unvoiced flag
  int16_t previousLogPitch;           // its unquantised log pitch, Q12
  int16_t previousQuantisedLogPitch;  // last quantised log pitch, Q12
  int16_t keptUvFlag;                 // unvoiced flag of the kept magnitudes
  int16_t keptFsMag[10];              // last frame's quantised magnitudes, Q13
};

void melpeQuant1200Init(Melpe1200QuantState& state);

void pitchQuantize1200(Melpe1200QuantState& state, MelpeFrameParameters frames[3], MelpeQuantIndices& indices);
void gainVq1200(MelpeFrameParameters frames[3], MelpeQuantIndices& indices);
void jitterDecide1200(MelpeFrameParameters frames[3], MelpeQuantIndices& indices);
// Runs after the voiced frames' magnitudes are measured.
void fourierQuantize1200(Melpe1200QuantState& state, MelpeFrameParameters frames[3], MelpeQuantIndices& indices);

}  // namespace melpe
