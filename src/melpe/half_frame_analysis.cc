#include "melpe/half_frame_analysis.h"

#include "melpe/filters.h"
#include "melpe/fixed_point.h"
#include "melpe/tables.h"
#include "melpe/vector_ops.h"

namespace melpe {

namespace {

constexpr int kNew = 90;
constexpr int kMinLag = 20;
constexpr int kMaxLag = 147;
constexpr int kCandidateWindow = 73;


// Window starts for lag tau of a search from hi down, the first window
// advancing first: first + tau = second.
void windowStarts(int hi, int tau, int* first, int* second) {
  const int d = hi - tau;
  *first = (d + 1) / 2;
  *second = hi - d / 2;
}

void shiftKept(int16_t* buffer) { vecCopy(buffer, buffer + kNew, kHalfFrameKept); }

// 19429 * fractionDivide(sqrt(E), sum |x|) >> 15 (19429 = sqrt(90) in Q11),
// with E the 16-bit energy and 2^exponent its scale. sqrtSeries of E (odd
// exponent) or E / 2 (even) is sqrt(sum x^2) * 2^(7 - exponent / 2); sum |x|
// is brought to that scale, then both are shifted until the larger fits 16
// bits. Taken from the log energy's 16-bit energy with the series root, as
// the rest of the analysis is, rather than from an exact root of
// 90 * sum x^2: over twenty minutes of speech at three levels the two lie
// about 2 Q11 units apart, decide 7 of 600,000 half-frame classes
// differently and no coded bit. A half frame of energy below 2 (one sample
// of +-1) comes out 0; such frames are silence whatever their peakiness.
int16_t halfFramePeakiness(int16_t energy, int exponent, int32_t magnitudes) {
  const int16_t root = sqrtSeries(static_cast<int16_t>((exponent & 1) != 0 ? energy : energy >> 1));
  int64_t numerator = root;
  int64_t denominator = shiftSigned(magnitudes, exponent / 2 - 7);
  while (denominator > 32767) {
    numerator >>= 1;
    denominator >>= 1;
  }
  if (denominator <= 0) return 2048;
  // sqrt(sum x^2) never exceeds sum |x|; rounding of the two may still cross.
  const int16_t ratio = numerator >= denominator
                            ? int16_t{32767}
                            : fractionDivide(static_cast<int16_t>(numerator), static_cast<int16_t>(denominator));
  return static_cast<int16_t>((19429 * int32_t{ratio}) >> 15);
}

}  // namespace

void removeMean(const int16_t* samples, int16_t* out, int count) {
  if (count <= 0) return;
  const int s = normShift16(static_cast<int16_t>(count > 32767 ? 32767 : count));
  int32_t sum = 0;
  for (int i = 0; i < count; ++i) sum += samples[i];
  const int32_t factor = fractionDivide(static_cast<int16_t>(1 << (14 - s)), static_cast<int16_t>(count));
  const int32_t mean = static_cast<int32_t>(((int64_t{factor} * (sum >> (15 - s))) >> 15) * 2);
  for (int i = 0; i < count; ++i) out[i] = saturate16(int32_t{samples[i]} - mean);
}

void halfFrameCandidates(HalfFrameAnalysis& h, const int16_t* samples, int16_t* lags, int16_t* correlations,
                         HalfFrameRecord& record, int count) {
  // 1. All-pole pre-filter, 130 kept outputs + 90 new.
  shiftKept(h.preFiltered);
  int16_t* y = h.preFiltered;
  const int16_t* c = Tables::halfFramePreFilter;
  for (int t = kHalfFrameKept; t < kHalfFrameBuffer; ++t) {
    const int64_t acc = int64_t{4096} * samples[t - kHalfFrameKept] + int64_t{c[0]} * y[t - 1] +
                        int64_t{c[1]} * y[t - 2] + int64_t{c[2]} * y[t - 3] + int64_t{c[3]} * y[t - 4] + 16384;
    y[t] = saturate16(acc >> 15);
  }
  // 2. Second-order whitening from the 220 samples' first three lags.
  const int64_t e0 = vecInnerLong(y, y, kHalfFrameBuffer);
  const int64_t e1 = vecInnerLong(y, y + 1, kHalfFrameBuffer - 1);
  const int64_t e2 = vecInnerLong(y, y + 2, kHalfFrameBuffer - 2);
  int shift = 0;
  while ((e0 >> shift) > 32767) ++shift;
  const int32_t r0 = static_cast<int32_t>((e0 + ((int64_t{1} << shift) >> 1)) >> shift);
  const int32_t r1 = static_cast<int32_t>(e1 >> shift);
  const int32_t r2 = static_cast<int32_t>(e2 >> shift);
  int32_t k1 = 0, a2 = 0;
  if (r0 > 0) {
    const int16_t m = fractionDivide(static_cast<int16_t>(r1 < 0 ? -r1 : r1), static_cast<int16_t>(r0));
    k1 = r1 < 0 ? -m : m;
    const int32_t num = r2 - ((k1 * r1) >> 15);
    const int32_t den = r0 - ((k1 * r1) >> 15);
    if (den <= 0 || (num < 0 ? -num : num) > den) {
      a2 = -4096;
    } else {
      const int16_t q = fractionDivide(static_cast<int16_t>(num < 0 ? -num : num), static_cast<int16_t>(den));
      a2 = (num < 0 ? -q : q) >> 3;
    }
  }
  const int32_t cross = (k1 * a2) >> 15;
  shiftKept(h.whitened);
  for (int t = kHalfFrameKept; t < kHalfFrameBuffer; ++t) {
    const int32_t prediction = a2 * y[t - 2] + cross * y[t - 1];
    h.whitened[t] = saturate16(y[t] - ((prediction + 2048) >> 12));
  }
  // 3. Mean removed, 4. normalised autocorrelation for lags 147..20.
  int16_t w[kHalfFrameBuffer];
  removeMean(h.whitened, w, kHalfFrameBuffer);
  int16_t corr[kMaxLag + 2] = {};
  for (int tau = kMaxLag; tau >= kMinLag; --tau) {
    int first, second;
    windowStarts(kMaxLag, tau, &first, &second);
    corr[tau] = normalisedCorrelation(vecInnerLong(w + first, w + second, kCandidateWindow),
                               vecInnerLong(w + first, w + first, kCandidateWindow),
                               vecInnerLong(w + second, w + second, kCandidateWindow), 15);
  }
  // 5. Peaks.
  int16_t peak[kMaxLag + 2] = {};
  for (int tau = kMinLag; tau <= kMaxLag; ++tau) {
    const bool above = tau == kMinLag ? corr[tau] > corr[tau + 1]
                       : tau == kMaxLag ? corr[tau] > corr[tau - 1]
                                        : corr[tau] > corr[tau - 1] && corr[tau] > corr[tau + 1];
    peak[tau] = above ? corr[tau] : 0;
  }
  // 6. The largest peaks, ties to the larger lag.
  int chosen[10];
  int found = 0;
  for (; found < count; ++found) {
    int best = -1;
    for (int tau = kMaxLag; tau >= kMinLag; --tau)
      if (peak[tau] > 0 && (best < 0 || peak[tau] > peak[best])) best = tau;
    if (best < 0) break;
    chosen[found] = best;
    peak[best] = -peak[best];  // taken
  }
  if (found > 0) {
    record.bestLag = static_cast<int16_t>(chosen[0]);
    record.bestCorrelation = corr[chosen[0]];
  } else {
    record.bestLag = 100;
    record.bestCorrelation = 0;
  }
  for (int i = 1; i < found; ++i)
    for (int j = i; j > 0 && chosen[j - 1] > chosen[j]; --j) {
      const int t = chosen[j];
      chosen[j] = chosen[j - 1];
      chosen[j - 1] = t;
    }
  for (int i = 0; i < count; ++i) {
    lags[i] = static_cast<int16_t>(i < found ? chosen[i] : 100);
    correlations[i] = i < found ? corr[chosen[i]] : 0;
  }
  // 7. A candidate near a multiple of a shorter one loses 0.2 of its correlation.
  subMultiplePenalty(lags, correlations, count);
}

void subMultiplePenalty(const int16_t* lags, int16_t* correlations, int count) {
  for (int i = 0; i < count - 1; ++i) {
    for (int m = i + 1; m < count; ++m) {
      const int li = lags[i], lm = lags[m];
      if (li <= 0 || lm <= 0) continue;
      const int rem = lm % li;
      const int distance = rem < li - rem ? rem : li - rem;
      if (distance > lm) continue;
      if (fractionDivide(static_cast<int16_t>(distance), static_cast<int16_t>(lm)) < 2621) {
        const int32_t lowered = correlations[m] - ((6554 * int32_t{correlations[i]}) >> 15);
        correlations[m] = static_cast<int16_t>(lowered < 0 ? 0 : lowered);
      }
    }
  }
}

void halfFrameCandidates1200(HalfFrameAnalysis& analysis, const int16_t* samples, int16_t lags[8],
                             int16_t correlations[8], HalfFrameRecord& record) {
  halfFrameCandidates(analysis, samples, lags, correlations, record, 8);
}

void halfFrameCandidates600(HalfFrameAnalysis& analysis, const int16_t* samples, int16_t lags[10],
                            int16_t correlations[10], HalfFrameRecord& record) {
  halfFrameCandidates(analysis, samples, lags, correlations, record, 10);
}

int16_t maxCorrelationNearLag(const int16_t* samples, int lag) {
  int lo = lag - 5, hi = lag + 5;
  if (lo < kMinLag) lo = kMinLag;
  if (hi > kMaxLag) hi = kMaxLag;
  if (lo > hi) return 0;
  const int window = kHalfFrameBuffer - hi;
  int16_t best = 0;
  for (int tau = hi; tau >= lo; --tau) {
    int first, second;
    windowStarts(hi, tau, &first, &second);
    const int16_t c = normalisedCorrelation(vecInnerLong(samples + first, samples + second, window),
                                     vecInnerLong(samples + first, samples + first, window),
                                     vecInnerLong(samples + second, samples + second, window), 15);
    if (c > best) best = c;
  }
  return best;
}

void halfFrameClassify(MelpeAnalysisState& state, HalfFrameAnalysis& h, const int16_t* samples,
                       HalfFrameRecord& record, const HalfFrameRecord& previous, const int16_t r[17]) {
  // 1. Low-passed copy and its correlation near the best lag.
  if (h.firstUse != 0) {
    vecCopy(h.lowPassed, samples - kHalfFrameKept, kHalfFrameBuffer);
    for (int s = 0; s < 3; ++s) iirSection(h.lowPassed, Tables::bandPass[0][s], h.lowPassState[s], kHalfFrameBuffer);
    h.firstUse = 0;
  } else {
    shiftKept(h.lowPassed);
    int16_t* fresh = h.lowPassed + kHalfFrameKept;
    vecCopy(fresh, samples, kNew);
    for (int s = 0; s < 3; ++s) iirSection(fresh, Tables::bandPass[0][s], h.lowPassState[s], kNew);
  }
  const int16_t rn = maxCorrelationNearLag(h.lowPassed, record.bestLag);

  // 2. Log energy, Q11.
  const int32_t peakMagnitude = vecMaxAbs(samples, kNew);
  int64_t energy = 0;
  int exponent = 0;
  for (int i = 0; i < kNew; ++i) {
    const int32_t x = peakMagnitude > 4884 ? samples[i] >> 3 : samples[i];
    energy += x * x;
  }
  if (peakMagnitude > 4884) exponent = 6;
  if (peakMagnitude == 0) {
    record.logEnergy = -20480;
  } else {
    while (energy > 32767) {
      energy >>= 2;
      exponent += 2;
    }
    record.logEnergy = static_cast<int16_t>(log10Short(static_cast<int16_t>(energy), 0) / 2 + 617 * exponent);
  }

  // 3. Zero crossings of the mean-removed samples.
  int16_t centred[kNew];
  removeMean(samples, centred, kNew);
  int crossings = 0;
  for (int i = 1; i < kNew; ++i) crossings += (centred[i] >= 0) != (centred[i - 1] >= 0);
  record.zeroCrossings = fractionDivide(static_cast<int16_t>(crossings), kNew);

  // 4. Peakiness: rms over mean magnitude, sqrt(90) * sqrt(sum x^2) / sum |x|
  // in Q11, from the energy of step 2 (sum x^2 ~ energy * 2^exponent).
  int32_t magnitudes = 0;
  for (int i = 0; i < kNew; ++i) magnitudes += samples[i] < 0 ? -int32_t{samples[i]} : samples[i];
  if (magnitudes == 0) {
    record.peakiness = 2048;
  } else {
    record.peakiness = halfFramePeakiness(static_cast<int16_t>(energy), exponent, magnitudes);
  }

  // 5. Band energies from the autocorrelation.
  auto bandLog = [&](const int16_t* weights) {
    int32_t sum = 0;
    for (int k = 1; k <= 16; ++k) sum += (int32_t{weights[k]} * r[k]) >> 15;
    sum = 2 * sum + ((int32_t{weights[0]} * r[0]) >> 15);
    if (sum < 16384) return int16_t{0};
    const int32_t arg = sum >> 4;
    return log10Short(static_cast<int16_t>(arg > 32767 ? 32767 : arg), 10);
  };
  const int32_t lo = bandLog(Tables::halfFrameLowBandWeights);
  const int32_t hi = bandLog(Tables::halfFrameHighBandWeights);

  // 6. Floor level.
  const int32_t floorCandidate = int32_t{state.backgroundLevel} - 3072;
  if (floorCandidate < state.floorLevel) state.floorLevel = saturate16(floorCandidate);

  // 7. Decision.
  const int32_t e = record.logEnergy, z = record.zeroCrossings, k = record.peakiness, c = record.bestCorrelation;
  const int32_t dz = z - previous.zeroCrossings;
  const int32_t de = e - previous.logEnergy;
  const int32_t threshold = interpolateQ15(state.backgroundLevel, state.floorLevel, 21299);
  int16_t cls;
  if (e < 6144) {
    cls = kHalfFrameSilence;
  } else if (e < threshold) {
    if (z < 19662 || (c > 13106 && rn > 16383)) {
      if (rn > 22938 || (rn > 13107 && c > 22938) || dz > 9830 || de > 4096 || k > 3277)
        cls = kHalfFrameVoiced;
      else if (z < 18023)
        cls = (lo - hi < 2048 && z > 13107) ? kHalfFrameUnvoiced : kHalfFrameSilence;
      else
        cls = kHalfFrameUnvoiced;
    } else {
      cls = kHalfFrameUnvoiced;
    }
  } else if (dz < 6555 && de < 4097 && k < 3278) {
    if (z < 6554) {
      cls = (rn < 16385 && (rn < 9831 || c < 19662) && e <= lo) ? kHalfFrameSilence : kHalfFrameVoiced;
    } else if (z < 16384) {
      if (rn < 18023 && (rn < 9831 || c < 21300)) {
        if (e < k && lo - hi > 4096)
          cls = kHalfFrameSilence;
        else
          cls = k < 2868 ? kHalfFrameUnvoiced : kHalfFrameVoiced;
      } else {
        cls = kHalfFrameVoiced;
      }
    } else if (z < 22938) {
      cls = ((rn < 19662 || c < 9831) && (rn < 13108 || c < 22939) && k < 3073) ? kHalfFrameUnvoiced
                                                                                 : kHalfFrameVoiced;
    } else {
      cls = ((rn < 21300 || c < 9831) && (rn < 14747 || c < 22939) && k < 4097) ? kHalfFrameUnvoiced
                                                                                 : kHalfFrameVoiced;
    }
  } else {
    cls = kHalfFrameVoiced;
  }
  record.voicingClass = cls;
}

}  // namespace melpe
