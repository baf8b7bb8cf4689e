/*
 * Finds the pitch lag of a frame and how strongly five bands repeat at it, by correlating two
 * windows one lag apart. An integer search picks the lag, pitchFractional refines it to Q7 by
 * interpolation, and pitchDoublingCheck tries its submultiples. Buffers are brought to a common
 * level first, so that the long products stay in range. bandVoicingAnalysis derives a pitch from
 * the lowest band, and pitchFinal starts from such a pitch on the residual, then on the speech.
 * Filter memories and pitch history in the analysis state move on with each call, so frames must
 * be processed once and in order.
 */
#include "melpe/pitch_analysis.h"

#include "melpe/filters.h"
#include "melpe/fixed_point.h"
#include "melpe/tables.h"
#include "melpe/vector_ops.h"

namespace melpe {

namespace {

constexpr int kWindow = 160;


// Is r1^2 / (a1 b1) strictly above r0^2 / (a0 b0)? (r1 > 0 required)
bool betterScore(int64_t r1, int64_t a1, int64_t b1, int64_t r0, int64_t a0, int64_t b0) {
  // A candidate without positive correlation never wins, even against the empty starting best.
  if (r1 <= 0 || a1 <= 0 || b1 <= 0) return false;
  if (r0 <= 0 || a0 <= 0 || b0 <= 0) return true;
  // Both sides are at most 2^60 * 2^62: compare r1^2 a0 b0 with r0^2 a1 b1
  // through the normalised ratios to stay within 128 bits.
  const unsigned __int128 left = static_cast<unsigned __int128>(r1) * static_cast<uint64_t>(r1) / static_cast<uint64_t>(a1);
  const unsigned __int128 right = static_cast<unsigned __int128>(r0) * static_cast<uint64_t>(r0) / static_cast<uint64_t>(a0);
  // Multiplying by the other side's b spares a second division. With r1 = 90, r0 = 80 and all
  // energies 100 this is 81 * 100 > 64 * 100. Equality returns false, so an earlier candidate
  // survives a tie.
  return left * static_cast<uint64_t>(b0) > right * static_cast<uint64_t>(b1);
}

// Q7 pitch to the nearest integer lag.
int roundPitch(int32_t p) { return (p + 64) >> 7; }

}  // namespace

// Shifts the buffer in place so that its energy fills most of 31 bits, and returns the right shift
// used, negative for a left shift. Callers that keep unscaled memories need this value to convert
// them.
int16_t pitchScaleBuffer(int16_t* buffer) {
  int64_t energy = vecEnergyLong(buffer, kPitchBufferSamples);
  int s = 0;
  // From 2^30 up, 2 * energy would not fit the 32-bit cast below. Samples shifted by 5 are at most
  // 1024 in size, and 321 * 1024^2 is below 2^30, so the second measurement fits.
  if (energy >= (int64_t{1} << 30)) {
    int16_t copy[kPitchBufferSamples];
    vecShiftRight(copy, buffer, 5, kPitchBufferSamples);
    energy = vecEnergyLong(copy, kPitchBufferSamples);
    s = 5;
  }
  // Half the spare bits, because one bit of amplitude is two bits of energy: nine spare bits give
  // 9 / 2 = 4, and the energy rises by 8 bits.
  const int shift = s - normShift32(static_cast<int32_t>(2 * energy)) / 2;
  if (shift > 0)
    vecShiftRight(buffer, buffer, shift, kPitchBufferSamples);
  else if (shift < 0)
    vecShiftLeftSat(buffer, buffer, -shift, kPitchBufferSamples);
  return static_cast<int16_t>(shift);
}

// Walks the lags from hi down to lo, moving the first window up and the second down in turn. The
// pair stays centred, and each step updates one energy by one sample instead of summing it again.
// Returns whole samples, and lo when no lag correlates positively. A null correlation pointer is
// allowed.
int16_t pitchIntegerSearch(const int16_t* centre, int16_t* correlation, int lo, int hi, int windowLength) {
  const int16_t* first = centre - (windowLength + hi) / 2;
  const int16_t* second = first + hi;
  int64_t e1 = vecInnerLong(first, first, windowLength);
  int64_t e2 = vecInnerLong(second, second, windowLength);
  int best = lo;
  int64_t bestR = 0, bestE1 = 0, bestE2 = 0;
  bool advanceFirst = true;
  for (int lag = hi; lag >= lo; --lag) {
    const int64_t r = vecInnerLong(first, second, windowLength);
    if (betterScore(r, e1, e2, bestR, bestE1, bestE2)) {
      best = lag;
      bestR = r;
      bestE1 = e1;
      bestE2 = e2;
    }
    // Leaves before the windows slide on to a lag that will not be tested.
    if (lag == lo) break;
    if (advanceFirst) {
      // The incoming and outgoing samples are addressed from the old window start, so the pointer
      // moves afterwards.
      e1 += int32_t{first[windowLength]} * first[windowLength] - int32_t{first[0]} * first[0];
      ++first;
    } else {
      // Here the pointer moves first: second[0] is then the incoming sample and
      // second[windowLength] the outgoing one.
      --second;
      e2 += int32_t{second[0]} * second[0] - int32_t{second[windowLength]} * second[windowLength];
    }
    advanceFirst = !advanceFirst;
  }
  if (correlation != nullptr) *correlation = normalisedCorrelation(bestR, bestE1, bestE2, 14);
  return static_cast<int16_t>(best);
}

// Covers lags 40 to 160 and returns whole samples, not Q7.
int16_t pitchFirstSearch(const int16_t* centre) {
  int16_t unused;
  return pitchIntegerSearch(centre, &unused, 40, 160, kWindow);
}

// Refines a Q7 pitch and measures its correlation. A positive range first runs an integer search
// around the rounded pitch, while range 0 keeps that lag. The fraction then comes from
// interpolating between lags T and T + 1.
int16_t pitchFractional(const int16_t* centre, int16_t* correlation, int16_t pitch, int range) {
  int t = roundPitch(pitch);
  if (range > 0) {
    int lo = t - range;
    if (lo < 20) lo = 20;
    // Keeps a wide range from reaching far shorter lags: t = 40 with a range of 15 starts at 30,
    // not 25.
    if (lo < (3 * t) / 4) lo = (3 * t) / 4;
    int hi = t + range;
    if (hi > 160) hi = 160;
    // A pitch far above the range leaves lo above hi (t = 170 with range 5 gives 165 and 160). The
    // search is then skipped and the clamps below settle t.
    if (lo <= hi) t = pitchIntegerSearch(centre, nullptr, lo, hi, kWindow);
  }
  if (t > 159) t = 159;
  if (t < 20) t = 20;
  // Windows centred on the span of the lag and one more sample, so that
  // T + 1 stays inside the buffer.
  auto window = [&](int lag) { return centre - (kWindow + lag + 1) / 2; };
  const int16_t* x = window(t);
  // If the lag below correlates better than the lag above, the peak lies between T - 1 and T, so
  // the interval starts one lag lower. The windows are placed again to stay centred.
  if (vecInnerLong(x, x + t - 1, kWindow) > vecInnerLong(x, x + t + 1, kWindow)) {
    --t;
    x = window(t);
  }
  const int64_t c0T = vecInnerLong(x, x + t, kWindow);
  const int64_t c0T1 = vecInnerLong(x, x + t + 1, kWindow);
  const int64_t cTT = vecInnerLong(x + t, x + t, kWindow);
  const int64_t cTT1 = vecInnerLong(x + t, x + t + 1, kWindow);
  const int64_t cT1T1 = vecInnerLong(x + t + 1, x + t + 1, kWindow);
  const int64_t c00 = vecInnerLong(x, x, kWindow);

  // For the blend (1 - d) * x[T] + d * x[T + 1], the normalised correlation peaks at d = num /
  // den. With c0T = c0T1 = 80, cTT = cT1T1 = 100 and cTT1 = 60 this is 3200 / 6400 = 0.5.
  const __int128 num = static_cast<__int128>(c0T1) * cTT - static_cast<__int128>(c0T) * cTT1;
  const __int128 den = static_cast<__int128>(c0T1) * (cTT - cTT1) + static_cast<__int128>(c0T) * (cT1T1 - cTT1);
  int64_t delta;  // Q13
  // No peak is defined, as for an all-zero buffer, so the midpoint 0.5 is taken.
  if (den == 0) {
    delta = 4096;
  } else {
    const __int128 absNum = num < 0 ? -num : num;
    const __int128 absDen = den < 0 ? -den : den;
    const bool negative = (num < 0) != (den < 0);
    // Ratios beyond 4 would end at the limits -1 or 2 anyway, so they skip the division.
    if (absNum > 4 * absDen) {
      delta = negative ? -8192 : 16384;
    } else {
      delta = static_cast<int64_t>(num * 8192 / den);
      if (delta < -8192) delta = -8192;
      if (delta > 16384) delta = 16384;
    }
  }
  // Q13 to Q7: t = 50 and delta = 4096 give 6400 + 64 = 6464, or 50.5.
  int32_t result = t * 128 + static_cast<int32_t>(delta >> 6);
  if (result < 2560 || result > 20480) {
    result = result < 2560 ? 2560 : 20480;
    // Recomputes the fraction from the clamped pitch, so that the correlation below belongs to the
    // lag returned. With t = 19 and a result raised to 2560, delta becomes 8192, exactly lag 20.
    delta = int64_t{result - t * 128} * 64;
  }
  if (correlation != nullptr) {
    const int64_t w0 = 8192 - delta;
    const __int128 numerator = static_cast<__int128>(w0) * c0T + static_cast<__int128>(delta) * c0T1;  // Q13
    const __int128 inner = static_cast<__int128>(w0) * w0 * cTT + static_cast<__int128>(2 * delta) * w0 * cTT1 +
                           static_cast<__int128>(delta) * delta * cT1T1;  // Q26
    int16_t value;
    if (numerator <= 0) {
      value = 0;
    } else if (inner <= 0 || c00 <= 0) {
      value = 0;
    } else {
      // numerator^2 / (c00 * inner) in Q28; on a scaled buffer every
      // correlation is below 2^31, which keeps this within 128 bits, and
      // larger inputs are brought down first.
      __int128 n = numerator;
      __int128 d = inner;
      // Halving n while quartering d keeps n^2 / d, apart from truncation. With n at most 2^45, n
      // * n << 28 stays within 2^118.
      while (n > (static_cast<__int128>(1) << 45)) {
        n >>= 1;
        d >>= 2;
      }
      const __int128 den2 = d * c00;
      if (den2 <= 0 || n * n >= den2) {
        value = 16384;
      } else {
        // The root of a Q28 ratio is Q14: a ratio of 0.25 is 2^26, whose root 8192 is 0.5.
        const __int128 q = (n * n << 28) / den2;
        value = static_cast<int16_t>(integerSqrt(static_cast<uint64_t>(q)));
      }
    }
    *correlation = value;
  }
  return static_cast<int16_t>(result);
}

namespace {

// The smallest multiple k * p (k >= 2) reaching 30.0 samples.
int16_t multipleReaching30(int16_t p) {
  // p must be positive or the loop would not end. Callers here pass at least 2560, so two periods
  // already suffice: 20.0 gives 40.0.
  int32_t m = 2 * p;
  while (m < 3840) m += p;
  return static_cast<int16_t>(m > 20480 ? 20480 : m);
}

}  // namespace

// Refines the pitch, then tries it divided by 8 down to 2, so the shortest acceptable lag wins.
// The threshold is a Q7 share of the starting correlation: 96 asks for 0.75 of it.
int16_t pitchDoublingCheck(const int16_t* centre, int16_t* correlation, int16_t pitch, int16_t threshold) {
  int16_t r;
  int16_t result = pitchFractional(centre, &r, pitch, 0);
  int16_t resultCorrelation = r;
  const int32_t limit = (int32_t{threshold} * r) >> 7;
  for (int n = 8; n >= 2; --n) {
    const int16_t sub = static_cast<int16_t>(result / n);
    // Submultiples under 20.0 are skipped: 120.0 is first tried at one sixth.
    if (sub < 2560) continue;
    int16_t rn;
    const int16_t refined = pitchFractional(centre, &rn, sub, 0);
    // A lag under 30.0 must also correlate at a multiple, and the weaker of the two values counts.
    if (sub < 3840) {
      int16_t rm;
      pitchFractional(centre, &rm, multipleReaching30(sub), 0);
      if (rm < rn) rn = rm;
    }
    if (rn > limit) {
      result = refined;
      resultCorrelation = rn;
      break;
    }
  }
  if (result < 3840) {
    int16_t rm;
    pitchFractional(centre, &rm, multipleReaching30(result), 0);
    if (rm < resultCorrelation) resultCorrelation = rm;
  }
  *correlation = resultCorrelation;
  return result;
}

void envelopeFilter(int16_t* band, int16_t* previousInput, int16_t previousOutput[2]) {
  int32_t prev = abs16Sat(*previousInput);
  int32_t y2 = previousOutput[0], y1 = previousOutput[1];
  for (int t = 0; t < kPitchBufferSamples; ++t) {
    const int32_t a = abs16Sat(band[t]);
    // A difference of rectified samples scaled by 1/16, followed by two poles with coefficients of
    // about 1.927 and -0.941. A constant level thus fades out. The 8 rounds, being half of the 16
    // that the difference is divided by.
    const int16_t y = saturate16(((a - prev + 8) * 1024 + 31565 * y1 - 15415 * y2) >> 14);
    prev = a;
    y2 = y1;
    y1 = y;
    band[t] = y;
  }
  *previousInput = static_cast<int16_t>(prev);
  previousOutput[0] = static_cast<int16_t>(y2);
  previousOutput[1] = static_cast<int16_t>(y1);
}

void bandVoicingAnalysis(MelpeAnalysisState& state, const int16_t* speech, int16_t bpvc[5], int16_t* pitch,
                         int16_t* correlation) {
  int16_t buffer[kPitchBufferSamples];
  int16_t pv = state.previousIntegerPitch;
  for (int b = 0; b < 5; ++b) {
    vecCopy(buffer, state.bandKept[b], kBandKeptSamples);
    int16_t* fresh = buffer + kBandKeptSamples;
    vecCopy(fresh, speech + 231, 180);
    for (int s = 0; s < 3; ++s) iirSection(fresh, Tables::bandPass[b][s], state.bandFilter[b][s], 180);
    // Kept before scaling, because the shift changes from frame to frame while the filter memories
    // stay unscaled.
    vecCopy(state.bandKept[b], buffer + 180, kBandKeptSamples);
    const int16_t shift = pitchScaleBuffer(buffer);
    const int16_t* centre = buffer + kPitchCentre;
    // Band 0 settles the pitch pv on which the other bands are measured, so it must come first.
    // Two starting lags are refined within 5 samples, and a tie goes to the previous one.
    if (b == 0) {
      int16_t rPrevious, rCurrent;
      const int16_t fromPrevious = pitchFractional(centre, &rPrevious, state.previousIntegerPitch, 5);
      const int16_t fromCurrent = pitchFractional(centre, &rCurrent, state.integerPitch, 5);
      if (rCurrent > rPrevious) {
        pv = fromCurrent;
        bpvc[0] = rCurrent;
      } else {
        pv = fromPrevious;
        bpvc[0] = rPrevious;
      }
      continue;
    }
    int16_t bandCorrelation;
    pitchFractional(centre, &bandCorrelation, pv, 0);
    // The detector state was kept unscaled at buffer sample 179 of the
    // previous frame, where this buffer starts.
    int16_t input = saturate16(shiftSigned(state.envelopeInput[b], shift));
    int16_t outputs[2] = {saturate16(shiftSigned(state.envelopeOutput[b][0], shift)),
                          saturate16(shiftSigned(state.envelopeOutput[b][1], shift))};
    int16_t envelope[kPitchBufferSamples];
    vecCopy(envelope, buffer, kPitchBufferSamples);
    envelopeFilter(envelope, &input, outputs);
    // The next buffer starts at sample 180 of this one, so the detector resumes from 178 and 179.
    // The outputs must be saved before the envelope is rescaled in place below.
    state.envelopeInput[b] = saturate16(shiftSigned(buffer[179], -shift));
    state.envelopeOutput[b][0] = saturate16(shiftSigned(envelope[178], -shift));
    state.envelopeOutput[b][1] = saturate16(shiftSigned(envelope[179], -shift));
    pitchScaleBuffer(envelope);
    int16_t envelopeCorrelation;
    pitchFractional(envelope + kPitchCentre, &envelopeCorrelation, pv, 0);
    // The envelope's correlation counts 0.1 less: 0.70 there beats 0.55 in the band itself, but
    // not 0.65.
    const int16_t fromEnvelope = static_cast<int16_t>(envelopeCorrelation - 1638);
    bpvc[b] = bandCorrelation > fromEnvelope ? bandCorrelation : fromEnvelope;
    if (bpvc[b] < 0) bpvc[b] = 0;
  }
  *pitch = pv;
  *correlation = bpvc[0];
}

namespace {

// Positions 90..410 low-passed: the first 180 samples advance the kept
// memories, the look-ahead uses a copy.
void lowPassWork(int16_t* work, int16_t memories[3][4]) {
  for (int s = 0; s < 3; ++s) iirSection(work, Tables::lowPass1k[s], memories[s], 180);
  int16_t temporary[3][4];
  for (int s = 0; s < 3; ++s)
    for (int k = 0; k < 4; ++k) temporary[s][k] = memories[s][k];
  for (int s = 0; s < 3; ++s) iirSection(work + 180, Tables::lowPass1k[s], temporary[s], kPitchBufferSamples - 180);
}

}  // namespace

// Tries the low-passed residual first, then the speech itself if the correlation is at most 0.6,
// and returns averagePitch if the final value is below 0.55. The correlation is reported in either
// case. state.work is overwritten.
int16_t pitchFinal(MelpeAnalysisState& state, const int16_t* speech, const int16_t* residual, int16_t pv,
                   int16_t averagePitch, int16_t* correlation) {
  int16_t* work = state.work;
  vecCopy(work, residual, kPitchBufferSamples);
  // Runs whichever branch follows, because the kept filter memories must advance every frame.
  lowPassWork(work, state.residualLowPass);
  pitchScaleBuffer(work);
  int16_t r;
  int16_t p1 = pitchFractional(work + kPitchCentre, &r, pv, 5);
  int16_t p = p1;
  if (r > 9830) {
    // Above 100.0 samples a submultiple needs only 0.5 of the correlation, otherwise 0.75. The
    // speech branch asks for about 0.70 and 0.90.
    p = pitchDoublingCheck(work + kPitchCentre, &r, p1, p1 > 12800 ? 64 : 96);
  } else {
    vecCopy(work, speech + 90, kPitchBufferSamples);
    pitchScaleBuffer(work);
    p1 = pitchFractional(work + kPitchCentre, &r, pv, 0);
    p = p1;
    if (r > 9011) p = pitchDoublingCheck(work + kPitchCentre, &r, p1, p1 > 12800 ? 89 : 115);
  }
  *correlation = r;
  // pitchDoublingCheck may have lowered r, so the bound is tested on the final value.
  return r < 9012 ? averagePitch : p;
}

int16_t pitchAverageUpdate(MelpeAnalysisState& state, int16_t pitch, int16_t correlation) {
  int16_t* h = state.averageHistory;
  // Below 0.8 the new pitch is ignored and the history drifts towards 50.0 by h * 0.95 + 2.5: 8000
  // becomes 7600 + 320 = 7920.
  if (correlation < 13108) {
    // Rounded, so that the resting value 50.0 is a fixed point of the decay.
    for (int i = 0; i < 3; ++i) h[i] = saturate16(((int32_t{h[i]} * 31129 + 16384) >> 15) + 320);
  } else {
    h[0] = h[1];
    h[1] = h[2];
    h[2] = pitch;
  }
  // With a median, one stray pitch cannot drag the average to its own extreme.
  state.averagePitch = median3(h);
  return state.averagePitch;
}

}  // namespace melpe
