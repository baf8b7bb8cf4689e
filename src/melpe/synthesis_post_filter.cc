/*
 * Sharpens the formants of a decoded frame and then band-limits it. Each 45-sample subframe goes
 * through a tilt pre-filter, a pole-zero filter built from interpolated LSFs, and a gain that
 * restores the input level. The finished frame is scaled down and run through the two output
 * sections. Filter memories and the last gain live in the caller's state, so melpePostFilterInit
 * must run first and frames must arrive in order.
 */
#include "melpe/synthesis_post_filter.h"

#include "melpe/fixed_point.h"
#include "melpe/lpc.h"
#include "melpe/synthesis_kernels.h"
#include "melpe/vector_ops.h"

namespace melpe {

namespace {

constexpr int kSubframe = 45;
// Weight of the current frame's LSFs in each subframe: 1/8, 3/8, 5/8, 7/8.
constexpr int16_t kLsfWeights[4] = {4096, 12288, 20480, 28672};
// A high pass with a double zero at 0 Hz, then a low pass with a double
// zero at 4000 Hz.
constexpr int16_t kOutputSections[2][6] = {{8192, -16384, 8192, -8192, 15838, -7664},
                                           {8192, 16384, 8192, -8192, -14571, -6560}};

// g = t / o in Q14, saturated.
int16_t gainRatio(int32_t t, int32_t o) {
  const int64_t q = (int64_t{t} << 14) / o;
  return q > 32767 ? 32767 : static_cast<int16_t>(q);
}

}  // namespace

void melpePostFilterInit(MelpePostFilterState& state) {
  state = MelpePostFilterState{};
  // Unity gain, so the first subframe ramps from an unchanged level.
  state.previousGain = 16384;
}

void melpePostFilter(MelpePostFilterState& state, int16_t frame[180], const int16_t previousLsf[10],
                     const int16_t currentLsf[10], int rate) {
  // Read once per initialisation: a later change of rate has no effect until the state is reset.
  if (state.started == 0) {
    state.started = 1;
    if (rate == 600) {
      state.gamma1 = 11468;
      state.gamma2 = 26214;
      state.mu = 16384;
    } else {
      state.gamma1 = 18350;
      state.gamma2 = 24576;
      state.mu = 6553;
    }
  }
  for (int c = 0; c < 4; ++c) {
    int16_t* x = frame + c * kSubframe;
    int16_t lsf[10];
    for (int i = 0; i < 10; ++i) {
      // In the first subframe, LSFs of 8000 and 16000 give 9000, an eighth of the way.
      lsf[i] = saturate16((int64_t{kLsfWeights[c]} * currentLsf[i] +
                           int64_t{32767 - kLsfWeights[c]} * previousLsf[i] + 0x4000) >> 15);
    }
    int16_t a[10];
    int16_t k[10];
    lsfToLpc(lsf, a);
    melpeLpcToReflection(a, k);

    int32_t flatness = 32767;
    for (int i = 0; i < 10; ++i) {
      uint32_t r = 0x80000000u + 32767u - static_cast<uint32_t>(2 * int64_t{k[i]} * k[i]);
      // The rounding term can push 1 - k^2 past full scale for small k, so it is capped before its
      // upper half is used.
      if (r >= 0x80000000u) r = 0x7FFFFFFFu;
      flatness = static_cast<int32_t>((int64_t{flatness} * (r >> 16)) >> 15);
    }
    // Tilt compensation applies only when the product of 1 - k^2 is at most 0.3, a strongly shaped
    // spectrum. Otherwise the pre-filter passes the samples unchanged.
    const int16_t tilt = flatness <= 9830 ? state.mu : 0;

    // Tilt pre-filter into a buffer that carries the pole-zero filter's
    // input memory in front.
    int16_t in[10 + kSubframe];
    int16_t out[10 + kSubframe];
    vecCopy(in, state.inputMemory, 10);
    vecCopy(out, state.outputMemory, 10);
    int32_t inputSum = 0;
    for (int j = 0; j < kSubframe; ++j) {
      const int16_t previous = j > 0 ? x[j - 1] : state.tiltInput;
      inputSum += x[j] == -32768 ? 32767 : (x[j] < 0 ? -x[j] : x[j]);
      in[10 + j] = saturate16((int64_t{x[j]} * 32768 - int64_t{tilt} * previous + 0x4000) >> 15);
    }
    // Must be stored before the gain loop overwrites x, because the next subframe needs the
    // unfiltered sample.
    state.tiltInput = x[kSubframe - 1];

    int16_t numerator[10];
    int16_t denominator[10];
    lpcBandwidthExpand(a, numerator, state.gamma1);
    lpcBandwidthExpand(a, denominator, state.gamma2);
    for (int j = 0; j < kSubframe; ++j) {
      int64_t acc = int64_t{in[10 + j]} * 4096 + 2048;
      for (int i = 1; i <= 10; ++i) {
        acc += int64_t{numerator[i - 1]} * in[10 + j - i] - int64_t{denominator[i - 1]} * out[10 + j - i];
      }
      out[10 + j] = saturate16(acc >> 12);
    }
    vecCopy(state.inputMemory, in + kSubframe, 10);
    vecCopy(state.outputMemory, out + kSubframe, 10);

    const int32_t outputSum = vecSumAbs(out + 10, kSubframe);
    // A nearly silent output gives no usable ratio, so the previous gain is held.
    const int16_t g = outputSum < 64 ? state.previousGain : gainRatio(inputSum, outputSum);
    for (int j = 0; j < kSubframe; ++j) {
      // Sample 0 keeps the old gain and sample 44 has 0.98 of the change, so the next subframe
      // continues without a step.
      const int32_t ramp = 730 * j;
      const int32_t gain = (int32_t{g} * ramp + int32_t{state.previousGain} * (32767 - ramp) + 0x4000) >> 15;
      x[j] = saturate16((int64_t{out[10 + j]} * gain + 8192) >> 14);
    }
    state.previousGain = g;
  }
  // Lowers the level to about 0.866 ahead of the output sections, whose memories carry on between
  // frames.
  vecScale(frame, 28362, 180);
  for (int s = 0; s < 2; ++s) inputHighPassSection(frame, kOutputSections[s], state.outputSections[s]);
}

}  // namespace melpe
