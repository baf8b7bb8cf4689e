/*
 * Turns pitch, line spectral frequencies, gains, band voicing and Fourier magnitudes into indices,
 * and rebuilds some of them from indices. The encoding functions also hand back the quantised
 * values, so later encoder steps can work on those. Pitch and gains share one uniform quantiser,
 * the pitch on a logarithmic scale. The frequencies go through a four-stage codebook search that
 * keeps several paths alive, with weights taken from the LPC spectrum. gainQuantize depends on the
 * previous frame's gain, so frames must be coded in order.
 */
#include "melpe/quantise.h"

#include "melpe/fixed_point.h"
#include "melpe/tables.h"

namespace melpe {

namespace {

constexpr int16_t kLogPitchMin = 5329;  // log10 20, Q12
constexpr int16_t kLogPitchMax = 9028;  // log10 160
// The number of steps, so indices run from 0 to 98.
constexpr int16_t kPitchLevels = 98;
constexpr int16_t kPitchStep = 98 * 256;
constexpr int16_t kGainMin = 2560;   // 10 dB, Q8
constexpr int16_t kGainMax = 19712;  // 77 dB
constexpr int kMaxRefinds = 256;

const int16_t* stageBook(int stage) {
  switch (stage) {
    case 0: return Tables::lsfStage1;
    case 1: return Tables::lsfStage2;
    case 2: return Tables::lsfStage3;
    default: return Tables::lsfStage4;
  }
}

int stageSize(int stage) { return stage == 0 ? 128 : 64; }

// Weighted energy of a codevector and its cross term with the target, both
// as the expanded distance uses them.
int64_t codeEnergy(const int16_t* c, const int16_t* w) {
  int64_t sum = 0;
  for (int i = 0; i < 10; ++i) sum += int64_t{c[i]} * ((int32_t{c[i]} * w[i]) >> 15);
  return sum >> 15;
}

int64_t crossTerm(const int16_t* c, const int16_t* w, const int16_t* t) {
  int64_t sum = 0;
  // Shifting by 12 instead of 15 multiplies by 8 and t >> 2 divides by 4, which leaves the factor
  // 2 of the term 2ct in the expanded square.
  for (int i = 0; i < 10; ++i) sum += int64_t{(int32_t{c[i]} * w[i]) >> 12} * (t[i] >> 2);
  return sum >> 15;
}

int worstOf(const int16_t* d, int n) {
  int worst = 0;
  for (int i = 1; i < n; ++i)
    if (d[i] > d[worst]) worst = i;
  return worst;
}

// Shifts all weights alike until the largest is at most 4096, which keeps their ratios. Distances
// computed with them are therefore in units that depend on the shift.
int16_t scaledWeights(const int16_t weights[10], int16_t w[10]) {
  int16_t m = 0;
  for (int i = 0; i < 10; ++i)
    if (weights[i] > m) m = weights[i];
  const int s = m > 16384 ? 3 : m > 8192 ? 2 : m > 4096 ? 1 : 0;
  for (int i = 0; i < 10; ++i) w[i] = static_cast<int16_t>(weights[i] >> s);
  return static_cast<int16_t>(s);
}

}  // namespace

// Counts the midpoints between levels that the value has reached, up to n, and replaces the value
// by that level. Inputs below qmin get index 0 and inputs above the range get index n.
void quantizeUniform(int16_t& value, int16_t& index, int16_t qmin, int16_t qmax, int16_t n, int16_t nQ,
                     bool highPrecision, int16_t scale) {
  // In the calls here nQ is n * 2^(15 - scale), such as 31 * 1024 = 31744 for scale 5, which
  // leaves the step with scale extra fraction bits.
  const int32_t step = fractionDivide(saturate16(int32_t{qmax} - qmin), nQ);
  int16_t i = 0;
  if (highPrecision) {
    // Keeps the extra bits while stepping, so the step's rounding error does not add up over many
    // levels.
    const int64_t x = shiftLeft(value, scale);
    int64_t t = shiftLeft(qmin, scale) + step / 2;
    while (i < n && t <= x) {
      t += step;
      ++i;
    }
    value = saturate16((t - step / 2) >> scale);
  } else {
    // The truncated step sets the levels: for the gain it is 553, so 3200 passes the midpoint 2836
    // but not 3389 and becomes 3113. The top level is 2560 + 31 * 553 = 19703, just under qmax.
    const int32_t stepShort = step >> scale;
    const int32_t half = stepShort >> 1;
    int32_t t = qmin + half;
    while (i < n && value >= t) {
      ++i;
      t += stepShort;
    }
    value = saturate16(t - half);
  }
  index = i;
}

// Rebuilds the levels of the high-precision branch exactly; the short-step branch has slightly
// different ones.
void dequantizeUniform(int16_t index, int16_t& value, int16_t qmin, int16_t qmax, int16_t nQ, int16_t scale) {
  const int32_t step = fractionDivide(saturate16(int32_t{qmax} - qmin), nQ);
  value = saturate16((int64_t{index} * step + shiftLeft(qmin, scale)) >> scale);
}

// Equal steps in the logarithm are equal ratios, about 2.1 % per index from 20 to 160 samples. The
// pitch is replaced by its quantised value.
int16_t pitchQuantize2400(int16_t& pitch) {
  int16_t logPitch = log10Short(pitch, 7);
  int16_t index = 0;
  quantizeUniform(logPitch, index, kLogPitchMin, kLogPitchMax, kPitchLevels, kPitchStep, true, 7);
  pitch = pow10Short(logPitch, 7);
  return index;
}

int16_t pitchDequantize2400(int16_t index) {
  int16_t logPitch = 0;
  dequantizeUniform(index, logPitch, kLogPitchMin, kLogPitchMax, kPitchStep, 7);
  return pow10Short(logPitch, 7);
}

// Evaluates the prediction polynomial A at each frequency and raises its squared magnitude to
// about -0.3. Frequencies near a spectral peak, where A is small, thus weigh more.
void lsfWeights(int16_t weights[10], const int16_t lsf[10], const int16_t lpc[10]) {
  for (int i = 0; i < 10; ++i) {
    const int32_t c = cosQ15(lsf[i]);
    const int32_t s = -int32_t{sinQ15(lsf[i])};
    // Horner's rule for A(e^jw) in Q9: z = (z + a_k) e^-jw from k = 10 down.
    int64_t re = (int64_t{lpc[9]} * c) >> 18;
    int64_t im = (int64_t{lpc[9]} * s) >> 18;
    for (int k = 8; k >= 0; --k) {
      const int64_t r = re + (lpc[k] >> 3);
      re = ((r * c) >> 15) - ((im * s) >> 15);
      im = ((r * s) >> 15) + ((im * c) >> 15);
    }
    // Adds the polynomial's leading coefficient, 1.0 in Q9.
    re += 512;
    const int64_t power = re * re + im * im;  // Q18
    int64_t x = 2 * power;
    // The floor keeps the negative power finite where A almost vanishes, and the ceiling fits the
    // value into 32 bits.
    if (x < 54) x = 54;
    if (x > INT32_MAX) x = INT32_MAX;
    weights[i] = powLong(static_cast<int32_t>(x), -9830, 19, 11);
  }
  // The two highest frequencies count less, with factors 0.64 and 0.16.
  weights[8] = static_cast<int16_t>((int32_t{weights[8]} * 20971) >> 15);
  weights[9] = static_cast<int16_t>((int32_t{weights[9]} * 5242) >> 15);
}

// Returns the weighted energy of the mean-removed target, which is the distance before any
// codevector is subtracted. lsfMsvqEncode starts its running distance from it.
int16_t lsfMsvqTarget(const int16_t lsf[10], const int16_t weights[10], int16_t target[10]) {
  int16_t w[10];
  scaledWeights(weights, w);
  int64_t e = 0;
  for (int i = 0; i < 10; ++i) {
    // Two extra bits match the codebook scale, which the reconstruction functions divide by 4
    // again.
    target[i] = saturate16(shiftLeft(int32_t{lsf[i]} - Tables::lsfMean[i], 2));
    e += int64_t{target[i]} * ((int32_t{target[i]} * w[i]) >> 15);
  }
  return saturate16(e >> 15);
}

// Extends every surviving path by every codevector of a stage and keeps the best kMsvqSurvivors. A
// first choice that looks poor can therefore still win after the last stage. The result is the
// winner's distance, in units of the scaled weights.
int16_t lsfMsvqEncode(const int16_t lsf[10], const int16_t weights[10], int16_t lsfOut[10], int16_t index[4]) {
  struct Path {
    int16_t index[kMsvqStages];
    int16_t target[10];
    int16_t distance;
  };
  int16_t w[10];
  scaledWeights(weights, w);
  Path paths[kMsvqSurvivors];
  Path next[kMsvqSurvivors];
  Path& first = paths[0];
  first.distance = lsfMsvqTarget(lsf, weights, first.target);
  for (int s = 0; s < kMsvqStages; ++s) first.index[s] = 0;
  int pathCount = 1;
  int refinds = 0;
  for (int stage = 0; stage < kMsvqStages; ++stage) {
    const int16_t* book = stageBook(stage);
    int16_t dist[kMsvqSurvivors];
    int16_t from[kMsvqSurvivors];
    int16_t pick[kMsvqSurvivors];
    for (int k = 0; k < kMsvqSurvivors; ++k) {
      // Filled with the maximum, so that real candidates replace the empty slots first.
      dist[k] = 32767;
      from[k] = 0;
      pick[k] = 0;
    }
    int worst = 0;
    for (int v = 0; v < stageSize(stage); ++v) {
      const int16_t* c = book + 10 * v;
      const int64_t energy = codeEnergy(c, w);
      for (int p = 0; p < pathCount; ++p) {
        // Subtracting c from the target changes the distance by energy - crossTerm, so the path's
        // whole sum need not be formed again.
        const int16_t d = saturate16(int64_t{paths[p].distance} + energy - crossTerm(c, w, paths[p].target));
        // Only larger distances are refused; an equal one replaces the worst slot.
        if (d > dist[worst]) continue;
        dist[worst] = d;
        from[worst] = static_cast<int16_t>(p);
        pick[worst] = static_cast<int16_t>(v);
        // After many replacements the worst slot is no longer looked for
        // again, which bounds the search time of pathological inputs.
        if (refinds < kMaxRefinds) {
          ++refinds;
          worst = worstOf(dist, kMsvqSurvivors);
        }
      }
    }
    for (int k = 0; k < kMsvqSurvivors; ++k) {
      // Several survivors may share a parent, so the children are built in next. Writing straight
      // into paths could overwrite a parent still needed.
      const Path& parent = paths[from[k]];
      Path& child = next[k];
      for (int s = 0; s < kMsvqStages; ++s) child.index[s] = parent.index[s];
      child.index[stage] = pick[k];
      const int16_t* c = book + 10 * pick[k];
      for (int i = 0; i < 10; ++i) child.target[i] = saturate16(int32_t{parent.target[i]} - c[i]);
      child.distance = dist[k];
    }
    for (int k = 0; k < kMsvqSurvivors; ++k) paths[k] = next[k];
    pathCount = kMsvqSurvivors;
  }
  int best = 0;
  for (int k = 1; k < kMsvqSurvivors; ++k)
    if (paths[k].distance < paths[best].distance) best = k;
  for (int s = 0; s < kMsvqStages; ++s) index[s] = paths[best].index[s];
  lsfMsvqReconstructEncoder(index, lsfOut);
  return paths[best].distance;
}

void lsfMsvqReconstructEncoder(const int16_t index[4], int16_t lsf[10]) {
  for (int i = 0; i < 10; ++i) {
    int32_t v = Tables::lsfMean[i];
    // Stage sizes are powers of two, so the mask keeps an index inside its book: 64 in a later
    // stage reads entry 0.
    for (int s = 0; s < kMsvqStages; ++s) v += stageBook(s)[10 * (index[s] & (stageSize(s) - 1)) + i] >> 2;
    lsf[i] = saturate16(v);
  }
}

// Sums at full codebook precision and shifts once, whereas the encoder's version shifts each
// stage. Four entries of 3 add 12 >> 2 = 3 here but 0 there, so the two are not interchangeable.
void lsfMsvqDecode(const int16_t index[4], int16_t lsf[10]) {
  for (int i = 0; i < 10; ++i) {
    int32_t v = 4 * int32_t{Tables::lsfMean[i]};
    for (int s = 0; s < kMsvqStages; ++s) v += stageBook(s)[10 * (index[s] & (stageSize(s) - 1)) + i];
    lsf[i] = saturate16(v >> 2);
  }
}

// Codes the second gain first, because the first is expressed relative to it and to the previous
// frame's gain.
void gainQuantize(int16_t& previousGain, int16_t gain[2], int16_t gainIndex[2]) {
  const int16_t p = previousGain;
  quantizeUniform(gain[1], gainIndex[1], kGainMin, kGainMax, 31, 31744, false, 5);
  if (gain[0] < kGainMin) gain[0] = kGainMin;
  if (gain[0] > kGainMax) gain[0] = kGainMax;
  const int32_t interpolated = (p >> 1) + (gain[1] >> 1);
  const int32_t jump = int32_t{gain[1]} - p;
  const int32_t miss = int32_t{gain[0]} - interpolated;
  // When the gain moves by less than 5 dB and the first value is within 3 dB of the midpoint,
  // index 0 means interpolation. With p = 8090, gain[1] = 8643 and gain[0] = 8500, the midpoint is
  // 8366 and the miss 134.
  if (jump >= -1279 && jump <= 1279 && miss >= -767 && miss <= 767) {
    gain[0] = static_cast<int16_t>(interpolated);
    gainIndex[0] = 0;
  } else {
    const int16_t low = p < gain[1] ? p : gain[1];
    const int16_t high = p > gain[1] ? p : gain[1];
    // Otherwise seven levels span 6 dB beyond both neighbours, cut to the gain limits. Their
    // indices move up by one, as 0 is taken.
    const int16_t lower = low >= 4096 ? static_cast<int16_t>(low - 1536) : kGainMin;
    const int16_t upper = high + 1536 < kGainMax ? static_cast<int16_t>(high + 1536) : kGainMax;
    int16_t index = 0;
    quantizeUniform(gain[0], index, lower, upper, 6, 24576, false, 3);
    gainIndex[0] = static_cast<int16_t>(index + 1);
  }
  // Stores the quantised gain, not the measured one, as the reference for the next frame.
  previousGain = gain[1];
}

// Returns 1 for an unvoiced frame, which band 0 alone decides; its bands are all cleared.
// Otherwise each band becomes fully voiced or unvoiced.
int16_t bpvcQuantize(int16_t bpvc[5], int16_t& bpvcIndex, int bands) {
  constexpr int16_t kVoiced = 16384;
  constexpr int16_t kThreshold = 9831;  // 0.6, Q14
  bpvcIndex = 0;
  if (bpvc[0] < kThreshold) {
    for (int b = 0; b < bands; ++b) bpvc[b] = 0;
    return 1;
  }
  bpvc[0] = kVoiced;
  for (int b = 1; b < bands; ++b) {
    const int bit = bpvc[b] >= kThreshold ? 1 : 0;
    bpvc[b] = bit ? kVoiced : 0;
    // Band 1 ends up as the highest bit: with five bands, voiced bands 1 and 2 alone give 1100, or
    // 12.
    bpvcIndex = static_cast<int16_t>((bpvcIndex << 1) | bit);
  }
  // A lone voiced top band is not a pattern speech makes; it reads as noise.
  if (bands == 5 && bpvcIndex == 1) {
    bpvc[4] = 0;
    bpvcIndex = 0;
  }
  return 0;
}

// Searches all 256 entries by plain squared distance, applying no weights itself, and copies the
// chosen entry to fsMag.
int32_t fourierVq(const int16_t weighted[10], int16_t fsMag[10], int16_t& fsIndex) {
  int32_t best = INT32_MAX;
  int bestIndex = 0;
  for (int v = 0; v < 256; ++v) {
    const int16_t* c = Tables::fourierBook + 10 * v;
    int64_t d = 0;
    for (int i = 0; i < 10; ++i) {
      const int32_t e = saturate16(int32_t{weighted[i]} - c[i]);
      d += int64_t{e} * e;
    }
    const int32_t d32 = saturate32(d);
    // The first of equal entries wins. If every distance saturates, entry 0 stays selected.
    if (d32 < best) {
      best = d32;
      bestIndex = v;
    }
  }
  fsIndex = static_cast<int16_t>(bestIndex);
  for (int i = 0; i < 10; ++i) fsMag[i] = Tables::fourierBook[10 * bestIndex + i];
  return best;
}

}  // namespace melpe
