#pragma once

// The encoder's state block: plain data, initialised by melpeEncoderInit.

#include <cstdint>

#include "melpe/analysis_state.h"
#include "melpe/frame_parameters.h"
#include "melpe/noise_preprocessor.h"
#include "melpe/quantise_1200.h"
#include "melpe/superframe_1200.h"
#include "melpe/pitch_smoothing_600.h"
#include "melpe/superframe_600.h"

namespace melpe {

struct MelpeEncoderState {
  NoisePreprocessorState noise;
  MelpeAnalysisState analysis;
  int16_t previousGain2400;  // Q8 dB, the gain quantiser's memory
  int16_t syncBit;
  MelpeQuantIndices indices;
  MelpeFrameParameters frames[4];
  int16_t lpc[4][10];
  // 1200 bit/s superframe memories.
  Melpe1200QuantState quant1200;
  Melpe1200EncoderMemory superframe1200;
  Melpe600EncoderMemory coder600;
  PitchSmoothing600 smoothing600;
};

}  // namespace melpe
