#pragma once

// The records every stage of the speech coder shares: the supported rates,
// one frame's parameters and the quantiser indices.

#include <cstdint>

namespace melpe {

constexpr int16_t kRate2400 = 2400;
constexpr int16_t kRate1200 = 1200;
constexpr int16_t kRate600 = 600;
constexpr int kFrameSamples = 180;
constexpr int kLpcOrder = 10;

// Frames of 180 samples per call at a rate; 0 for an unsupported rate.
constexpr int framesPerCall(int rate) { return rate == 2400 ? 1 : rate == 1200 ? 3 : rate == 600 ? 4 : 0; }

// One 180-sample frame.
struct MelpeFrameParameters {
  int16_t pitch;      // Q7 samples, 20.0..160.0; 50.0 for unvoiced frames
  int16_t lsf[10];    // Q15 fractions of 4000 Hz, ascending
  int16_t gain[2];    // Q8 dB, first and second half of the frame
  int16_t jitter;     // Q15
  int16_t bpvc[5];    // Q14 voicing strength of the five bands
  int16_t uvFlag;     // 1 = unvoiced
  int16_t fsMag[10];  // Q13 magnitudes of the first ten pitch harmonics
};

struct MelpeQuantIndices {
  int16_t pitchIndex;
  int16_t lsfIndex[12];
  int16_t gainIndex[2];
  int16_t jitterIndex[3];
  int16_t bpvcIndex[3];
  int16_t fsIndex1200;
  int16_t uvFlag[3];
  int16_t msvqIndex[4];
  int16_t fsIndex;
  int16_t channelPointer;
  int16_t channelBit;
};

}  // namespace melpe
