/*
 * Turns one packed rate-frame into samples: bits become indices, indices become frame parameters,
 * and parameters become speech, one 180-sample frame at a time. All three rates share
 * state.synthesis, whose hold buffer carries the samples that ran past a frame's end. Each path
 * therefore hands out the held samples before it synthesises the frame they belong to. A call that
 * matches no rate path drains that buffer and leaves the other memories alone.
 */
#include <cstring>

#include "melpe/channel_frame.h"
#include "melpe/coder.h"
#include "melpe/decoder_state.h"
#include "melpe/quantise.h"
#include "melpe/superframe_1200.h"
#include "melpe/tables.h"
#include "melpe/vector_ops.h"

namespace melpe {

namespace {

constexpr int16_t kGainMin = 2560;   // 10 dB
constexpr int16_t kGainMax = 19712;  // 77 dB
constexpr int16_t kSixDb = 1536;
constexpr int16_t kFiveDb = 1280;

// Emits up to samples held samples at the start of out and returns how many.
int emitHeld(MelpeSynthesisState& synthesis, int16_t* out, int samples) {
  const int held = synthesis.holdCount;
  const int emitted = held < samples ? held : samples;
  vecCopy(out, synthesis.hold, emitted);
  // holdCount is left alone here; only the drain path in melpeDecode subtracts the returned count.
  // With 200 held and 180 asked for, the last 20 move to the front.
  if (held > samples) std::memmove(synthesis.hold, synthesis.hold + samples, (held - samples) * sizeof(int16_t));
  return emitted;
}

// One 600 bit/s superframe into 720 samples: the four frames synthesised in
// turn, each frame's overflow starting the next.
void decodeSuperframe600Call(MelpeDecoderState& state, int16_t* out, int32_t bypass, const uint8_t* in) {
  MelpeSynthesisState& synthesis = state.synthesis;
  // This covers frame 0 as well, so the loop emits only from frame 1 on.
  emitHeld(synthesis, out, kFrames600 * kFrameSamples);
  synthesis.erased = 0;
  melpeDecodeSuperframe600(state.coder600, in, state.frames);
  for (int j = 0; j < kFrames600; ++j) {
    int16_t* frameOut = out + kFrameSamples * j;
    if (j > 0) emitHeld(synthesis, frameOut, kFrameSamples);
    melpeSynthesizeFrame(synthesis, state.frames[j], frameOut, bypass, kRate600);
  }
}

}  // namespace

void melpeDecodeGains(int16_t& previousGain, int16_t& errorFlag, const int16_t gainIndex[2], int16_t gain[2]) {
  const int16_t p = previousGain;
  // The second gain comes first because the range of the first is built from it and from p, the
  // previous frame's second gain.
  dequantizeUniform(gainIndex[1], gain[1], kGainMin, kGainMax, 0x7C00, 5);
  if (gainIndex[0] != 0) {
    const int16_t low = p < gain[1] ? p : gain[1];
    const int16_t high = p > gain[1] ? p : gain[1];
    // The first gain may lie up to 6 dB outside the span between its neighbours. For p = 10240 and
    // gain[1] = 12800 (40 and 50 dB) the range is 8704 to 14336. The test at 4096 keeps lower from
    // falling under 10 dB.
    const int16_t lower = low >= 4096 ? static_cast<int16_t>(low - kSixDb) : kGainMin;
    const int16_t upper = high + kSixDb > kGainMax ? kGainMax : static_cast<int16_t>(high + kSixDb);
    dequantizeUniform(static_cast<int16_t>(gainIndex[0] - 1), gain[0], lower, upper, 0x6000, 3);
    errorFlag = 0;
  } else {
    const int32_t jump = int32_t{gain[1]} - p;
    // With p = 10240 a decoded 12800 jumps 10 dB, so the first such frame keeps 10240 and sets the
    // flag. If the next frame jumps as well, the flag is already set and its gain is accepted.
    if (jump > kFiveDb || jump < -kFiveDb) {
      // An interpolated frame does not jump: take the second gain as a bit
      // error, once.
      if (errorFlag == 0) gain[1] = p;
      errorFlag = 1;
    } else {
      errorFlag = 0;
    }
    gain[0] = static_cast<int16_t>((p >> 1) + (gain[1] >> 1));
  }
  previousGain = gain[1];
}

void melpeDecodeVoicing(int16_t uvFlag, int16_t bpvcIndex, int16_t bpvc[5]) {
  const int index = (uvFlag != 0 || bpvcIndex == 1) ? 0 : bpvcIndex;
  bpvc[0] = uvFlag != 0 ? 0 : 16384;
  // Bit 3 is band 1 and bit 0 is band 4, so index 12 voices bands 1 and 2 of these four.
  for (int band = 1; band <= 4; ++band) bpvc[band] = ((index >> (4 - band)) & 1) != 0 ? 16384 : 0;
}

void melpeDecodeFrame2400(MelpeDecoderState& state, bool erased, MelpeFrameParameters& frame) {
  const MelpeQuantIndices& indices = state.indices;
  if (erased) {
    frame = state.synthesis.previous;
    // Both gains become the last second gain, which holds the level flat; previousGain2400 and
    // gainError2400 keep their values for the next good frame.
    frame.gain[0] = frame.gain[1];
    return;
  }
  const bool unvoiced = indices.uvFlag[0] != 0;
  lsfMsvqDecode(indices.msvqIndex, frame.lsf);
  if (unvoiced) {
    vecFill(frame.fsMag, 8192, 10);
  } else {
    vecCopy(frame.fsMag, Tables::fourierBook + 10 * (indices.fsIndex & 255), 10);
  }
  melpeDecodeGains(state.previousGain2400, state.gainError2400, indices.gainIndex, frame.gain);
  frame.uvFlag = indices.uvFlag[0];
  frame.pitch = unvoiced ? 6400 : pitchDequantize2400(indices.pitchIndex);
  frame.jitter = indices.jitterIndex[0] != 0 ? 8192 : 0;
  melpeDecodeVoicing(indices.uvFlag[0], indices.bpvcIndex[0], frame.bpvc);
}

void melpeDecoderStateSize(int32_t* size) {
  if (size != nullptr) *size = static_cast<int32_t>(sizeof(MelpeDecoderState));
}

void melpeDecoderInit(MelpeDecoderState* state) {
  if (state == nullptr) return;
  std::memset(state, 0, sizeof *state);
  melpeSynthesisInit(state->synthesis);
  melpe1200DecoderMemoryInit(state->superframe1200);
  melpe600DecoderInit(state->coder600);
}

void melpeDecode(MelpeDecoderState* state, int16_t* out, int32_t bypass, int16_t samples, int16_t rate,
                 const uint8_t* in) {
  if (state == nullptr || out == nullptr || samples <= 0) return;
  if (rate == kRate600 && samples >= kFrames600 * kFrameSamples && in != nullptr) {
    decodeSuperframe600Call(*state, out, bypass, in);
    return;
  }
  MelpeSynthesisState& synthesis = state->synthesis;
  if (rate == kRate1200 && samples >= 3 * kFrameSamples && in != nullptr) {
    emitHeld(synthesis, out, samples);
    synthesis.erased = 0;
    const bool erased = melpeReadFrame1200(state->superframe1200, state->indices, state->frames, synthesis.previous, in);
    synthesis.erased = erased ? 1 : 0;
    for (int i = 0; i < 3; ++i) {
      int16_t* frameOut = out + kFrameSamples * i;
      // The third frame's overflow is not copied on; it stays in hold for the next call to emit.
      melpeSynthesizeFrame(synthesis, state->frames[i], frameOut, bypass, kRate1200);
      // The period that passed this frame's end starts the next one.
      if (i < 2) vecCopy(frameOut + kFrameSamples, synthesis.hold, synthesis.holdCount);
    }
    return;
  }
  // An unsupported rate (or a buffer shorter than the rate's frame) only
  // hands out the held samples, which are then gone.
  if (rate != kRate2400 || samples < kFrameSamples || in == nullptr) {
    const int emitted = emitHeld(synthesis, out, samples);
    synthesis.holdCount = static_cast<int16_t>(synthesis.holdCount - emitted);
    return;
  }
  emitHeld(synthesis, out, samples);
  synthesis.erased = 0;
  const bool erased = melpeUnpack2400(in, state->indices);
  MelpeFrameParameters& frame = state->frames[0];
  melpeDecodeFrame2400(*state, erased, frame);
  frame.uvFlag = state->indices.uvFlag[0];
  synthesis.erased = erased ? 1 : 0;
  melpeSynthesizeFrame(synthesis, frame, out, bypass, kRate2400);
}

}  // namespace melpe
