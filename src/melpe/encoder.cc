/*
 * Turns speech into one packed rate-frame. Each frame is high-passed into the analysis buffer,
 * analysed into state.frames and state.lpc, quantised into indices and packed. At 2400 and 1200
 * bit/s the Fourier magnitudes are measured only after the other parameters are quantised, because
 * they depend on the coded spectrum and voicing. Filter memories, speech history and quantiser
 * memories live in the state, so calls must follow the order of the signal.
 */
#include <cstring>

#include "melpe/channel_frame.h"
#include "melpe/coder.h"
#include "melpe/encoder_state.h"
#include "melpe/filters.h"
#include "melpe/frame_analysis.h"
#include "melpe/lpc.h"
#include "melpe/noise_preprocessor.h"
#include "melpe/pitch_smoothing_600.h"
#include "melpe/quantise.h"
#include "melpe/quantise_1200.h"
#include "melpe/superframe_1200.h"
#include "melpe/tables.h"
#include "melpe/vector_ops.h"

namespace melpe {

namespace {

constexpr int16_t kMinLsfSpacing = 409;
// The newest frame's place in the analysis buffer at 2400 bit/s, and where
// the 200-sample Fourier-magnitude window starts.
constexpr int kNewestFrame2400 = 231;
constexpr int kFourierWindow = 150;

// Fourier magnitudes of a voiced frame from the residual of its quantised
// predictor, windowed, at the harmonics of the quantised pitch.
void measureFourier(const int16_t* speech, MelpeFrameParameters& frame) {
  vecFill(frame.fsMag, 8192, 10);
  if (frame.uvFlag != 0) return;
  int16_t lsf[10];
  int16_t a[10];
  vecCopy(lsf, frame.lsf, 10);
  lsfToLpc(lsf, a);
  // Ten samples of history in front for the inverse filter.
  int16_t residual[10 + 200];
  // Buffer samples 140 to 349 are copied because the windows of neighbouring frames overlap;
  // filtering them in place would spoil speech that later frames still read.
  vecCopy(residual, speech + kFourierWindow - 10, 210);
  melpeZeroFilter(residual + 10, a, 200);
  vecMultiply(residual + 10, Tables::hamming200, residual + 10, 200);
  fourierMagnitudes(residual + 10, frame.fsMag, frame.pitch, 10);
}

void encodeFrame2400(MelpeEncoderState& state, const int16_t* input, uint8_t* out) {
  MelpeAnalysisState& analysis = state.analysis;
  MelpeFrameParameters& frame = state.frames[0];
  MelpeQuantIndices& indices = state.indices;
  int16_t* lpc = state.lpc[0];
  melpeInputHighPass(input, analysis.speech + kNewestFrame2400, analysis.inputHighPass);
  melpeAnalyzeFrame(analysis, analysis.speech, frame, 0, kRate2400, lpc);

  int16_t weights[10];
  int16_t quantised[10];
  // The weights come from the measured spectrum, so they must be taken before frame.lsf is
  // overwritten with the quantised one.
  lsfWeights(weights, frame.lsf, lpc);
  lsfMsvqEncode(frame.lsf, weights, quantised, indices.msvqIndex);
  vecCopy(frame.lsf, quantised, 10);
  lsfOrderAndSpace(frame.lsf, kMinLsfSpacing);

  indices.pitchIndex = pitchQuantize2400(frame.pitch);
  gainQuantize(state.previousGain2400, frame.gain, indices.gainIndex);
  // Only two levels are sent: 4096 and above becomes 8192 and the rest 0, the same two values
  // melpeDecodeFrame2400 restores.
  const bool jittered = frame.jitter >= 4096;
  indices.jitterIndex[0] = jittered ? 1 : 0;
  frame.jitter = jittered ? 8192 : 0;
  // Has to run before measureFourier, which leaves a frame with flat magnitudes when this flag is
  // set.
  frame.uvFlag = bpvcQuantize(frame.bpvc, indices.bpvcIndex[0]);

  measureFourier(analysis.speech, frame);
  int16_t weighted[10];
  melpeWeightFourier(frame.fsMag, Tables::fourierWeights, weighted);
  fourierVq(weighted, frame.fsMag, indices.fsIndex);

  indices.uvFlag[0] = frame.uvFlag;
  melpePack2400(indices, state.syncBit, out);
  // Samples 180 to 539 slide to the front, so the frame just written at 231 to 410 lands at 51 to
  // 230, directly before the next one.
  std::memmove(analysis.speech, analysis.speech + kFrameSamples, 360 * sizeof(int16_t));
}

// Three frames at 1200 bit/s, coded jointly into one 11-byte superframe.
void encodeSuperframe1200(MelpeEncoderState& state, const int16_t* input, uint8_t out[kFrameBytes1200]) {
  MelpeAnalysisState& analysis = state.analysis;
  MelpeFrameParameters* frames = state.frames;
  MelpeQuantIndices& indices = state.indices;
  for (int j = 0; j < kSuperframe1200; ++j) {
    // Frame j lands 360 samples past the base its analysis uses, against 231 at 2400 bit/s. The
    // high pass carries its memory in inputHighPass, so the frames must go through in time order.
    melpeInputHighPass(input + kFrameSamples * j, analysis.speech + 360 + kFrameSamples * j, analysis.inputHighPass);
    melpeAnalyzeFrame(analysis, analysis.speech + kFrameSamples * j, frames[j], j, kRate1200, state.lpc[j]);
  }
  melpeSuperframeSmooth1200(state.superframe1200, analysis, frames);
  quantizeLsf1200(state.superframe1200, frames, indices);
  pitchQuantize1200(state.quant1200, frames, indices);
  gainVq1200(frames, indices);
  for (int j = 0; j < kSuperframe1200; ++j) {
    // Two levels, 0 and 0.25: the analysis already gives one or the other.
    const bool jittered = frames[j].jitter >= 4096;
    indices.jitterIndex[j] = jittered ? 1 : 0;
    frames[j].jitter = jittered ? 8192 : 0;
    // Folds the 4-bit voicing index into the values 0 to 3: 8 (band 1 alone) becomes 1, 12 becomes
    // 2, 15 becomes 3, and 1 to 6 become 0.
    static constexpr int16_t kTwoBitVoicing[16] = {0, 0, 0, 0, 0, 0, 0, 3, 1, 1, 1, 3, 2, 3, 3, 3};
    int16_t index = 0;
    frames[j].uvFlag = bpvcQuantize(frames[j].bpvc, index);
    indices.bpvcIndex[j] = kTwoBitVoicing[index & 15];
  }
  jitterDecide1200(frames, indices);
  // Runs after the LSF, pitch and voicing passes because it reads all three from each frame.
  for (int j = 0; j < kSuperframe1200; ++j) measureFourier(analysis.speech + kFrameSamples * j, frames[j]);
  fourierQuantize1200(state.quant1200, frames, indices);
  for (int j = 0; j < kSuperframe1200; ++j) indices.uvFlag[j] = frames[j].uvFlag;
  melpeWriteFrame1200(indices, state.syncBit, out);
  // The last 360 samples, at 540 to 899, become the history in front of the next superframe.
  std::memmove(analysis.speech, analysis.speech + 3 * kFrameSamples, 360 * sizeof(int16_t));
}

// Four frames analysed, then quantised and packed jointly.
void encodeSuperframe600(MelpeEncoderState& state, const int16_t* input, uint8_t* out) {
  melpeAnalyzeCall(state.analysis, input, kRate600, state.frames, state.lpc);
  melpeSuperframeSmooth600(state.smoothing600, state.analysis, state.frames);
  melpeEncodeSuperframe600(state.coder600, state.frames, state.lpc, out);
}

}  // namespace

void melpeEncoderStateSize(int32_t* size) {
  if (size != nullptr) *size = static_cast<int32_t>(sizeof(MelpeEncoderState));
}

void melpeEncoderInit(MelpeEncoderState* state) {
  if (state == nullptr) return;
  // Must come first, as it would wipe what the initialisers below set. It also starts
  // previousGain2400 and syncBit at 0.
  std::memset(state, 0, sizeof *state);
  noisePreprocessInit(state->noise);
  melpeAnalysisInit(state->analysis);
  melpeQuant1200Init(state->quant1200);
  melpe1200EncoderMemoryInit(state->superframe1200);
  melpe600EncoderInit(state->coder600);
  pitchSmoothing600Init(state->smoothing600);
}

void melpeEncode(MelpeEncoderState* state, int16_t* speech, int32_t bypass, int16_t rate, uint8_t* out) {
  // An unsupported rate writes nothing.
  if (state == nullptr || speech == nullptr || out == nullptr) return;
  if (rate == kRate1200 || rate == kRate600) {
    const int frames = rate == kRate1200 ? kSuperframe1200 : kFrames600;
    if (bypass == 0)
      for (int j = 0; j < frames; ++j)
        noisePreprocessFrame(state->noise, speech + kFrameSamples * j, speech + kFrameSamples * j, rate);
    if (rate == kRate1200)
      encodeSuperframe1200(*state, speech, out);
    else
      encodeSuperframe600(*state, speech, out);
    return;
  }
  // Returns before the pre-processor, so speech and the state stay untouched too.
  if (rate != kRate2400) return;
  if (bypass == 0) noisePreprocessFrame(state->noise, speech, speech, rate);
  encodeFrame2400(*state, speech, out);
}

}  // namespace melpe
