/*
 * Builds 180 samples of speech from one frame's parameters, a pitch period at a time.
 * melpeSynthesisInit must run first, because filter memories, the random seed and the previous
 * frame's parameters all live in MelpeSynthesisState. melpeSynthesizeFrame adjusts the gains, rate
 * defaults and LSFs once, then for each period interpolates between the previous and current
 * frame, draws an excitation and passes it through the filters. A period that crosses the frame's
 * end leaves its tail in the hold buffer, and holdCount tells the next call where to start. The
 * adjusted frame is stored as the previous one only after the last period.
 */
#include "melpe/synthesis.h"

#include "melpe/filters.h"
#include "melpe/fixed_point.h"
#include "melpe/lpc.h"
#include "melpe/vector_ops.h"

namespace melpe {

namespace {

// Inverses of the encoder's Fourier-magnitude weights, Q14.
constexpr int16_t kFourierDeweight[10] = {14160, 14695, 15546, 16706, 18137, 19797, 21684, 23732, 25958, 28330};
constexpr int16_t kMinLsfSpacing = 409;
// 6 dB in Q8, that is 6 * 256.
constexpr int16_t kSixDb = 1536;

int16_t abs32To16(int32_t v) { return saturate16(v < 0 ? -int64_t{v} : v); }

// Noise tracking and attenuation of both gains; the first frame only seeds
// the estimate and an erased frame is left alone.
void processGains(MelpeSynthesisState& state, MelpeFrameParameters& frame) {
  if (state.firstFrame != 0) {
    state.noiseGain = frame.gain[1];
    state.firstFrame = 0;
    return;
  }
  if (state.erased != 0) return;
  // The estimate is updated before each gain is attenuated, so the second gain is measured against
  // noise that already reflects the first.
  for (int16_t& gain : frame.gain) {
    melpeNoiseEstimate(state.noiseGain, gain);
    gain = melpeNoiseSuppress(state.noiseGain, gain);
  }
}

void applyRateDefaults(MelpeFrameParameters& frame, int rate, bool erased) {
  if (rate == 1200 && frame.uvFlag != 0) {
    vecFill(frame.fsMag, 8192, 10);
    frame.pitch = 6400;
    frame.jitter = 8192;
  } else if (rate == 600) {
    vecFill(frame.fsMag, 8192, 10);
    if (frame.uvFlag != 0) {
      frame.pitch = 6400;
      frame.jitter = 8192;
    } else {
      frame.jitter = 0;
    }
  }
  // The magnitudes are changed in place, so an erased frame, which repeats the previous one, is
  // left out to avoid applying the weights twice.
  if (frame.uvFlag == 0 && !erased) melpeWeightFourier(frame.fsMag, kFourierDeweight, frame.fsMag);
}

// Interpolation factor of a period: the clock, unless the second gain moved
// by more than 6 dB, when the spectrum follows the gain ramp instead.
int16_t interpolationFactor(int16_t t, int16_t c, int16_t gain1, int16_t previousGain1) {
  const int32_t step = int32_t{gain1} - previousGain1;
  if (step <= kSixDb && step >= -kSixDb) return t;
  // For a second gain going from 10 to 30 dB with c at 15 dB, the factor is 5/20, or 8192. A c on
  // the wrong side of the old gain gives 0, and one at or past the new gain gives 32767.
  const int32_t e = int32_t{c} - previousGain1;
  if ((e > 0 && step < 0) || (e < 0 && step > 0)) return 0;
  const int16_t ae = abs32To16(e);
  const int16_t ab = abs32To16(step);
  return ae >= ab ? 32767 : fractionDivide(ae, ab);
}

// Both products round down, so mixing two equal values can come out slightly low.
int16_t mix(int16_t previous, int16_t current, int16_t w) {
  return static_cast<int16_t>(((int32_t{previous} * (32767 - w)) >> 15) + ((int32_t{current} * w) >> 15));
}

}  // namespace

MelpeFrameParameters melpeInitialPreviousFrame() {
  MelpeFrameParameters p{};
  p.pitch = 6400;
  for (int i = 0; i < 10; ++i) {
    // 2979 is about 32768 / 11, which spaces ten values evenly; the last, 29790, still fits in 16
    // bits.
    p.lsf[i] = static_cast<int16_t>(2979 * (i + 1));
    p.fsMag[i] = 8192;
  }
  p.uvFlag = 1;
  return p;
}

void melpeSynthesisInit(MelpeSynthesisState& state) {
  state = MelpeSynthesisState{};
  state.firstFrame = 1;
  state.noiseGain = 2560;
  state.previousLpcGain = 0x7FFF;
  state.previous = melpeInitialPreviousFrame();
  state.seed = 1;
  melpePostFilterInit(state.postFilter);
}

void melpeSynthesizeFrame(MelpeSynthesisState& state, MelpeFrameParameters& frame, int16_t output[180],
                          int32_t bypass, int rate) {
  MelpeFrameParameters& prev = state.previous;
  processGains(state, frame);
  applyRateDefaults(frame, rate, state.erased != 0);
  lsfOrderAndSpace(frame.lsf, kMinLsfSpacing);

  int16_t lpc[10];
  int16_t reflection[10];
  int16_t lsfCopy[10];
  vecCopy(lsfCopy, frame.lsf, 10);
  lsfToLpc(lsfCopy, lpc);
  const int16_t lpcGain = sqrtSeries(melpeLpcToReflection(lpc, reflection));
  // Reads reflection[0], which the call above fills, so the two lines cannot be swapped.
  const int16_t tilt = reflection[0] < 0 ? static_cast<int16_t>(reflection[0] >> 1) : 0;

  // When the pitch falls below half while the gain jumps by over 6 dB, the old pitch is dropped so
  // that the new sound does not glide down from long periods.
  if (frame.pitch < (prev.pitch >> 1) && int32_t{frame.gain[0]} > int32_t{prev.gain[1]} + kSixDb) {
    prev.pitch = frame.pitch;
  }

  int s = state.holdCount;
  while (s < 180) {
    const int16_t t = fractionDivide(static_cast<int16_t>(s), 180);
    int16_t c;
    // The gain runs in two straight lines, from the previous second gain to gain[0] at sample 90
    // and on to gain[1] at 180.
    if (s < 90) {
      const int32_t u = fractionDivide(static_cast<int16_t>(s), 90);
      c = static_cast<int16_t>((int32_t{prev.gain[1]} * (32767 - u) + int32_t{frame.gain[0]} * u) >> 15);
    } else {
      const int32_t u = fractionDivide(static_cast<int16_t>(s - 90), 90);
      c = static_cast<int16_t>((int32_t{frame.gain[0]} * (32767 - u) + int32_t{frame.gain[1]} * u) >> 15);
    }
    const int16_t d = interpolationFactor(t, c, frame.gain[1], prev.gain[1]);

    int16_t lsf[10];
    int16_t a[10];
    melpeInterpolateVector(prev.lsf, frame.lsf, lsf, d, 10);
    lsfToLpc(lsf, a);

    // The enhancement fades in between 12 and 30 dB above the noise estimate, so passages near the
    // noise are barely sharpened.
    const int16_t strength = melpeLinearBound(c, saturate16(int32_t{state.noiseGain} + 3072),
                                              saturate16(int32_t{state.noiseGain} + 7680), 0, 32767);
    int16_t zeroSet[10];
    int16_t poleSet[10];
    lpcBandwidthExpand(a, zeroSet, static_cast<int16_t>(strength >> 1));
    lpcBandwidthExpand(a, poleSet, static_cast<int16_t>((int32_t{strength} * 26214) >> 15));

    const int16_t tiltCoefficient =
        static_cast<int16_t>((int32_t{mix(state.previousTilt, tilt, d)} * strength) >> 15);
    const int16_t gainFactor = mix(state.previousLpcGain, lpcGain, d);
    const int16_t pitch = mix(prev.pitch, frame.pitch, d);
    const int16_t pulseScale = saturate16(
        (int32_t{sqrtShort(pitch, 7)} * ((int32_t{gainFactor} * 32000) >> 15)) >> 11);

    // The square root moves the cutoff early: a quarter of the way through the frame, half the
    // change is done.
    const int16_t l = sqrtShort(t, 15);
    const int16_t previousCutoff = melpeVoicingCutoff(prev.bpvc);
    const int16_t cutoff = melpeVoicingCutoff(frame.bpvc);
    const int16_t fc = mix(previousCutoff, cutoff, l);

    const int16_t jitter = mix(prev.jitter, frame.jitter, t);
    const int length = melpePeriodLength(pitch, jitter, melpeRandom(state.seed));

    int16_t amplitudes[kMaxPeriod / 2 + 1];
    amplitudes[0] = 0;
    melpeInterpolateVector(prev.fsMag, frame.fsMag, amplitudes + 1, d, 10);
    // Harmonics above the tenth have no transmitted magnitude and are taken as flat.
    for (int k = 11; k <= length / 2; ++k) amplitudes[k] = 8192;

    // The excitation sits behind ten samples of filter history so that the
    // zero filter can read the pole filter's previous outputs.
    int16_t buffer[10 + kMaxPeriod];
    int16_t* e = buffer + 10;
    melpeHarmonicPeriod(state.seed, amplitudes, fc, length, e);
    vecScale(e, pulseScale, length);

    // The history must be copied before the pole filter below overwrites poleMemory.
    vecCopy(buffer, state.poleMemory, 10);
    melpeLpcSynthesisFilter(e, poleSet, state.poleMemory, length);
    melpeZeroFilter(e, zeroSet, length);
    melpeTiltFilter(e, 32767, tiltCoefficient, state.tiltInput, length);
    melpeLpcSynthesisFilter(e, a, state.synthesisMemory, length);
    melpeScaleToGain(e, static_cast<int16_t>((int32_t{c} * 26214) >> 15), length, state.previousGainFactor);
    melpeDispersionFilter(e, state.dispersionMemory, length);

    // With s at 150 and a length of 50, 30 samples finish the frame, 20 go to hold and holdCount
    // becomes 20. The post-filter waits until here because it works on the whole frame, held
    // samples included.
    if (s + length >= 180) {
      const int inFrame = 180 - s;
      vecCopy(output + s, e, inFrame);
      if (bypass == 0) melpePostFilter(state.postFilter, output, prev.lsf, frame.lsf, rate);
      vecCopy(state.hold, e + inFrame, length - inFrame);
    } else {
      vecCopy(output + s, e, length);
    }
    s += length;
  }
  prev = frame;
  state.previousTilt = tilt;
  state.previousLpcGain = lpcGain;
  state.holdCount = static_cast<int16_t>(s - 180);
}

}  // namespace melpe
