/*
 * Turns 180-sample blocks of input into one frame's pitch, LSFs, gains and band voicing.
 * melpeAnalyzeCall high-passes each block into a sliding buffer, runs melpeAnalyzeFrame on it,
 * then moves 360 samples to the front for the next call. Filter memories, average pitch and
 * half-frame records persist in MelpeAnalysisState, so frames must run in time order. Band voicing
 * precedes the final pitch and gains, which use its results.
 */
#include "melpe/frame_analysis.h"

#include <cstring>

#include "melpe/fft.h"
#include "melpe/filters.h"
#include "melpe/fixed_point.h"
#include "melpe/half_frame_analysis.h"
#include "melpe/lpc.h"
#include "melpe/pitch_analysis.h"
#include "melpe/tables.h"
#include "melpe/vector_ops.h"

namespace melpe {

void melpeInputHighPass(const int16_t* input, int16_t* destination, HighPassSectionState state[3]) {
  vecCopy(destination, input, kFrameSamples);
  for (int s = 0; s < 3; ++s) inputHighPassSection(destination, Tables::inputHighPass[s], state[s]);
}

int16_t residualPeakiness(const int16_t* residual) {
  constexpr int kLength = 160;
  int16_t copy[kLength];
  vecShiftRight(copy, residual, 4, kLength);
  const int half = normShift32(vecEnergy(copy, kLength, 1)) / 2;
  // Two spare bits in the trial energy allow one more bit per sample, so half = 2 gives s = 2.
  const int s = half < 5 ? 4 - half : 0;
  const int32_t sum = vecSumAbs(residual, kLength);
  if (sum <= 0) return 0;
  if (s > 0) vecShiftRight(copy, residual, s, kLength);
  const int32_t energy = vecEnergy(s > 0 ? copy : residual, kLength, 0);
  const int16_t d = longDivide(sqrtLong(energy, 0), sum, 0);
  if (d >= 20724) return 32767;
  // The shift of 10 - s makes up for samples scaled down by 2^s.
  return saturate16((int32_t{sqrtShort(160 * 128, 7)} * d) >> (10 - s));
}

int16_t frameGainDb(const int16_t* centre, int16_t pitch, int minLength, int maxLength) {
  const int32_t step = pitch >> 1;  // Q6
  // Grows to the first pitch multiple not below minLength: 50.0 samples with a minimum of 120
  // gives 150.
  int32_t length6 = step;
  while (step > 0 && length6 < minLength * 64) length6 += step;
  int length = (length6 + 32) >> 6;
  if (length > maxLength) length >>= 1;
  if (length <= 0) return 0;
  const int16_t* x = centre - length / 2;
  int16_t shifted[320];
  const int n = length > 320 ? 320 : length;
  vecShiftRight(shifted, x, 3, n);
  const int half = normShift32(vecEnergy(shifted, n, 1)) / 2;
  const int s = half < 4 ? 3 - half : 0;
  vecShiftRight(shifted, x, s, n);
  const int64_t energy = vecEnergyLong(shifted, n);
  int32_t logEnergy;
  if (energy == 0 && s == 0)
    logEnergy = -4096;
  else
    logEnergy = log10Long(saturate32(energy), 0) + 1233 * s;
  // The logs are Q11, so Q8 dB is 5/4 of their difference: a mean energy of 10000 gives 8192, then
  // 10240, which is 40 dB.
  const int32_t gain = ((5 * (logEnergy - log10Long(n, 0))) >> 2) & ~1;
  return gain < 0 ? 0 : saturate16(gain);
}

void fourierMagnitudes(const int16_t* residual, int16_t* magnitudes, int16_t pitch, int count) {
  for (int k = 0; k < count; ++k) magnitudes[k] = 8192;
  if (pitch <= 0) return;
  int16_t spectrum[512] = {};
  const int32_t peak = vecMaxAbs(residual, 200);
  const int shift = peak == 0 ? 0 : normShift16(static_cast<int16_t>(peak > 32767 ? 32767 : peak));
  vecShiftLeftSat(spectrum, residual, shift, 200);
  fftReal512(spectrum);
  const int32_t spacing = (int32_t{1} << 24) / pitch;  // bins per harmonic, Q8
  // Covers harmonics up to a quarter of the sampling rate: pitch 20.0 gives 5, and the rest keep
  // 8192. count must not exceed 10, the size of powers.
  int n = pitch >> 9;
  if (n > count) n = count;
  int64_t powers[10];
  int64_t total = 0;
  for (int k = 1; k <= n; ++k) {
    const int centreBin = (k * spacing + 128) >> 8;
    const int width = spacing >> 8;
    // Pitch 50.0 spaces harmonics 10.24 bins apart, so the first is sought in bins 5 to 14, the
    // second in 15 to 24.
    int start = centreBin - (spacing >> 9);
    int64_t best = 0;
    for (int b = start; b < start + width; ++b) {
      if (b < 0 || b > 255) continue;
      int64_t p = int64_t{spectrum[2 * b]} * spectrum[2 * b] + int64_t{spectrum[2 * b + 1]} * spectrum[2 * b + 1];
      // The cap keeps n * power * 2^26 below 2^60, within 64 bits.
      if (p > (1 << 30) - 1) p = (1 << 30) - 1;
      if (p > best) best = p;
    }
    powers[k - 1] = best;
    total += best;
  }
  total += 1;
  for (int k = 0; k < n; ++k) {
    // sqrt(n * power / total) in Q13.
    const uint64_t ratio = static_cast<uint64_t>(n * powers[k]) * (uint64_t{1} << 26) / static_cast<uint64_t>(total);
    const uint32_t m = integerSqrt(ratio);
    magnitudes[k] = static_cast<int16_t>(m > 32767 ? 32767 : m);
  }
}

void melpeAnalyzeFrame(MelpeAnalysisState& state, const int16_t* speech, MelpeFrameParameters& frame, int j,
                       int rate, int16_t lpc[10]) {
  const bool lowRate = rate != kRate2400;
  // 1-2. Low-passed speech and the first integer pitch.
  int16_t* work = state.work;
  vecCopy(work, speech + 90, kPitchBufferSamples);
  for (int s = 0; s < 3; ++s) iirSection(work, Tables::lowPass1k[s], state.speechLowPass[s], 180);
  {
    // Samples past the first 180 are filtered again next frame, so they run on a copy and leave
    // the saved state at sample 180.
    int16_t temporary[3][4];
    std::memcpy(temporary, state.speechLowPass, sizeof temporary);
    for (int s = 0; s < 3; ++s) iirSection(work + 180, Tables::lowPass1k[s], temporary[s], kPitchBufferSamples - 180);
  }
  pitchScaleBuffer(work);
  state.integerPitch = static_cast<int16_t>(pitchFirstSearch(work + kPitchCentre) * 128);

  // 3-4. Band voicing and jitter.
  int16_t pv, pvCorrelation;
  bandVoicingAnalysis(state, speech, frame.bpvc, &pv, &pvCorrelation);
  // Set before peakiness can raise bpvc[0], so a weakly voiced frame keeps jitter 0.25 even if
  // step 7 then makes that band fully voiced.
  frame.jitter = (rate == kRate600 || frame.bpvc[0] > 8191) ? 0 : 8192;

  // 5. LPC and LSFs.
  int16_t r[17];
  // halfFrameClassify reads lags up to 16; the predictor needs only 10.
  lpcAutocorrelation(speech + 150, r, lowRate ? 16 : 10);
  levinsonDurbin(r, lpc);
  if (lowRate) {
    int16_t expanded[10];
    // Only the LSFs use the expanded predictor (factor 0.994); the residual and the returned lpc
    // use the unexpanded one.
    lpcBandwidthExpand(lpc, expanded, 32571);
    lpcToLsf(expanded, frame.lsf);
    lsfOrderAndSpace(frame.lsf, 409);
  } else {
    lpcToLsf(lpc, frame.lsf);
  }

  // 6-7. Residual and its peakiness.
  int16_t residual[kPitchBufferSamples + 10];
  vecCopy(residual, speech + 80, kPitchBufferSamples + 10);
  melpeZeroFilter(residual + 10, lpc, kPitchBufferSamples);
  const int16_t* res = residual + 10;  // position 90
  const int16_t peakiness = residualPeakiness(res + 80);
  if (peakiness > 5488) frame.bpvc[0] = 16384;
  if (peakiness > 6553) frame.bpvc[1] = frame.bpvc[2] = 16384;

  // 8. Half frames.
  if (lowRate) {
    HalfFrameAnalysis& h = rate == kRate1200 ? state.halfFrame1200 : state.halfFrame600;
    const int count = rate == kRate1200 ? 8 : 10;
    for (int i = 0; i < 2; ++i) {
      const int n = 2 * j + 3 + i;
      halfFrameCandidates(h, speech + 360 + 90 * i, h.candidateLag[n], h.candidateCorrelation[n], h.records[n],
                          count);
      // Must follow halfFrameCandidates, which sets the bestLag and bestCorrelation read here.
      halfFrameClassify(state, h, speech + 295 + 90 * i, h.records[n], h.records[n - 1], r);
    }
  }

  // 9. Final pitch.
  int16_t finalCorrelation;
  frame.pitch = pitchFinal(state, speech, res, pv, state.averagePitch, &finalCorrelation);

  // 10. Gains.
  for (int i = 0; i < 2; ++i) {
    const int16_t* centre = speech + 160 + 90 * i;
    // From voicing 0.6 up, the window spans whole pitch periods; below that it is fixed at 119
    // samples.
    frame.gain[i] = frame.bpvc[0] >= 9831 ? frameGainDb(centre, pv, 120, 320)
                                          : frameGainDb(centre, lowRate ? 15258 : 15257, 0, 320);
  }

  // 11-13.
  pitchAverageUpdate(state, frame.pitch, frame.gain[1] > 7680 ? finalCorrelation : 0);
  if (lowRate) frame.uvFlag = frame.bpvc[0] < 9831 ? 1 : 0;
  for (int16_t& m : frame.fsMag) m = 8192;
  state.previousIntegerPitch = state.integerPitch;
}

bool melpeAnalyzeCall(MelpeAnalysisState& state, const int16_t* input, int rate, MelpeFrameParameters frames[4],
                      int16_t lpc[4][10]) {
  const int n = framesPerCall(rate);
  if (n == 0) return false;
  for (int j = 0; j < n; ++j) {
    // New samples must join the kept ones: at 2400 the final move takes 231..410 to 51..230, so
    // the next block starts at 231.
    int16_t* destination = state.speech + (rate == kRate2400 ? 231 : 360 + 180 * j);
    melpeInputHighPass(input + 180 * j, destination, state.inputHighPass);
    melpeAnalyzeFrame(state, state.speech + 180 * j, frames[j], j, rate, lpc[j]);
  }
  // With one frame per call, source 180..539 overlaps destination 0..359, hence memmove.
  std::memmove(state.speech, state.speech + 180 * n, 360 * sizeof(int16_t));
  return true;
}

}  // namespace melpe
