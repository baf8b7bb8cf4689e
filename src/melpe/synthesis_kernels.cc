/*
 * Turns harmonic amplitudes, a voicing cutoff and a noise seed into single pitch periods of
 * excitation, and supplies the filters and gain steps that shape speech from them.
 * melpeHarmonicPeriod draws its random phases through melpeRandomFill and hands magnitudes and
 * phases to melpeInverseDft, which writes the samples. No state is kept here: the seed, the filter
 * memories and the previous gain factor belong to the caller and are updated through references,
 * so consecutive periods must be passed in time order. Products are widened to 32 or 64 bits
 * before they are shifted back to 16.
 */
#include "melpe/synthesis_kernels.h"

#include <cstdlib>

#include "melpe/fixed_point.h"
#include "melpe/vector_ops.h"

namespace melpe {

namespace {

// Q3 Hz voicing cutoff by the pattern of bands 1..4 (band 1 the most
// significant bit).
constexpr int16_t kCutoffHz[16] = {500, 500, 500, 500, 500, 500, 500, 4000, 1000, 1000, 1000, 4000, 2000, 3000, 3000, 4000};

// Pulse dispersion filter, Q15, oldest sample first.
constexpr int16_t kDispersion[65] = {
    710,   -345,  9,     1129, -104, 592,  1993, 300,   -2319, -1967, 564,  -926, 6,     846,  -244, 876,  1156,
    155,   2381,  -892,  408,  -2539, 25,  608,  -409,  973,   705,   -117, 2761, -378,  236,  -12755, 387, 399,
    -652,  960,   425,   -170, 2406, -118, 11,   27150, 471,   197,   -1098, 902, 199,   -107, 1923, -6,   -579,
    7971,  463,   -40,   -2077, 836, -34,  -30,  1484,  0,     65,    3724, 401,  -461,  -5670};

// Transition bands of the random-phase part by cutoff class: lower and
// upper edge factors (Q15, against the cutoff in Q2 Hz) and the gain of the
// random-phase harmonics. The top class's upper edge is the cutoff itself.
struct CutoffClass {
  int16_t maxCutoff;
  int16_t lower;
  int16_t upper;
  int16_t gain;
};
// The factors also take the cutoff from Q3 to Q2, so 16384 stands for the cutoff itself: the first
// class blends from 0.85 to 1.05 times the cutoff.
constexpr CutoffClass kCutoffClasses[4] = {
    {4000, 13926, 17203, 32767}, {8000, 15565, 17203, 29491}, {16000, 16056, 16712, 26214}, {24000, 15565, 17203, 24576}};

}  // namespace

int16_t melpeRandom(uint32_t& seed) {
  seed = static_cast<uint32_t>((uint64_t{16807} * seed) % 2147483647u);
  return static_cast<int16_t>(seed >> 16);
}

// Scaling by n / 32768 keeps each value below n, as the phase arithmetic of melpeHarmonicPeriod
// needs. The seed advances by n/2 + 1 steps whatever the cutoff, so the noise sequence depends on
// period lengths alone.
void melpeRandomFill(uint32_t& seed, int16_t* out, int n) {
  for (int i = 0; i <= n / 2; ++i) out[i] = static_cast<int16_t>((int32_t{melpeRandom(seed)} * n) >> 15);
}

int melpePeriodLength(int16_t pitch, int16_t jitter, int16_t random) {
  // Maps the draw to about -1..1 in Q15, with 16384 giving zero. For pitch 6400 (50 samples),
  // jitter 8192 (0.25) and draw 0, x is -32767, q becomes 4000 and the length 63, that is 62.5
  // rounded.
  const int32_t x = ((int32_t{random} - 16384) * 32767) >> 14;
  // Half the jittered pitch: the pitch in Q6.
  const int32_t q = (int32_t{pitch} * (16384 - (((x * jitter) >> 15) >> 1))) >> 15;
  const int length = (q + 32) >> 6;
  return length < kMinPeriod ? kMinPeriod : (length > kMaxPeriod ? kMaxPeriod : length);
}

void melpeInterpolateVector(const int16_t* a, const int16_t* b, int16_t* out, int16_t w, int n) {
  for (int i = 0; i < n; ++i) {
    out[i] = static_cast<int16_t>(((int32_t{a[i]} * (32767 - w)) >> 15) + ((int32_t{w} * b[i]) >> 15));
  }
  // At full weight the product alone turns an element of 100 into 99, so b is copied to get its
  // exact values.
  if (w == 32767) vecCopy(out, b, n);
}

// The two early returns also guarantee x1 > x0 at the division. The product is shifted down by 15
// first because the Q15 quotient brings those bits back.
int16_t melpeLinearBound(int16_t x, int16_t x0, int16_t x1, int16_t lo, int16_t hi) {
  if (x <= x0) return lo;
  if (x >= x1) return hi;
  const int32_t num = ((int32_t{x} - x0) * (int32_t{hi} - lo)) >> 15;
  return saturate16(int32_t{lo} + fractionDivide(saturate16(num), saturate16(int32_t{x1} - x0)));
}

// Starts at order 10 and strips one order per pass: the last remaining coefficient is the
// reflection coefficient, and the others are solved for the next lower predictor.
int16_t melpeLpcToReflection(const int16_t a[10], int16_t k[10]) {
  int32_t work[10];
  for (int i = 0; i < 10; ++i) work[i] = a[i];
  int32_t product = 32767;
  for (int order = 10; order >= 1; --order) {
    const int32_t raw = work[order - 1];
    k[order - 1] = raw >= 4096 ? 32767 : (raw < -4096 ? -32768 : static_cast<int16_t>(raw * 8));
    // A coefficient of 1.0 or more (4096 in Q12) would make 1 - k^2 zero or negative, so the
    // recursion uses the clamped value while k reports the saturated one.
    const int32_t kc = raw > 4095 ? 4095 : (raw < -4095 ? -4095 : raw);
    // 1 - k^2 in Q24; never below 2^13 because of the clamp.
    const int64_t denominator = (int64_t{1} << 24) - int64_t{kc} * kc;
    // Each new coefficient mixes entries j and order - j of the old set, so results go to a
    // separate array until the pass is done.
    int32_t next[10];
    for (int j = 1; j < order; ++j) {
      const int64_t numerator = shiftLeft(work[j - 1], 12) - int64_t{kc} * work[order - j - 1];
      // Exact quotient, truncated towards zero as a magnitude division with
      // the numerator's sign.
      const int64_t q = (std::llabs(numerator) << 12) / denominator;
      next[j - 1] = saturate16(numerator < 0 ? -q : q);
    }
    for (int j = 1; j < order; ++j) work[j - 1] = next[j - 1];
    // The square is lifted from Q24 to Q31 and the result taken in Q15. For kc = 2048 (0.5) the
    // factor is 24575, about 0.75.
    const int64_t factor = (int64_t{0x7FFFFFC0} - int64_t{kc} * kc * 128) >> 16;
    product = static_cast<int32_t>((product * factor) >> 15);
  }
  return static_cast<int16_t>(product);
}

// The buffer joins the ten old outputs and the new ones, so the recursion needs no special case at
// the start. Its size limits n to 340. With n below 10 the memory keeps its newest old entries:
// for n = 4, six old and four new.
void melpeLpcSynthesisFilter(int16_t* x, const int16_t a[10], int16_t memory[10], int n) {
  int16_t buffer[10 + kMaxPeriod + 180];
  const int total = n;
  vecCopy(buffer, memory, 10);
  int16_t* y = buffer + 10;
  for (int t = 0; t < total; ++t) {
    // Input and feedback meet in Q12, and 2048 is half a unit for rounding. The saturated output
    // is what later samples feed back.
    int64_t acc = int64_t{x[t]} * 4096 + 2048;
    for (int i = 1; i <= 10; ++i) acc -= int64_t{a[i - 1]} * y[t - i];
    y[t] = saturate16(acc >> 12);
  }
  vecCopy(x, y, total);
  vecCopy(memory, buffer + total, 10);
}

void melpeTiltFilter(int16_t* x, int16_t c0, int16_t c1, int16_t& lastInput, int n) {
  if (n <= 0) return;
  // Saved before the loop overwrites it, since the next call needs the unfiltered sample.
  const int16_t newest = x[n - 1];
  // Runs backwards so that x[t - 1] still holds its input value when x[t] is computed.
  for (int t = n - 1; t >= 0; --t) {
    const int16_t previous = t > 0 ? x[t - 1] : lastInput;
    x[t] = saturate16((int64_t{c0} * x[t] + int64_t{c1} * previous + 0x4000) >> 15);
  }
  lastInput = newest;
}

void melpeDispersionFilter(int16_t* x, int16_t memory[kDispersionMemory], int n) {
  int16_t buffer[kDispersionMemory + kMaxPeriod];
  // An unsupported length leaves both the samples and the memory untouched.
  if (n <= 0 || n > kMaxPeriod) return;
  vecCopy(buffer, memory, kDispersionMemory);
  vecCopy(buffer + kDispersionMemory, x, n);
  // Taken from the joined buffer before filtering, so the memory holds inputs, and periods shorter
  // than 64 samples still keep part of the older history.
  vecCopy(memory, buffer + n, kDispersionMemory);
  for (int t = 0; t < n; ++t) {
    // The taps' magnitudes sum to about 3.2 in Q15, so full-scale input of
    // matching signs passes 32 bits: accumulate wide, saturate once.
    int64_t acc = 0x4000;
    for (int j = 0; j <= 64; ++j) acc += int64_t{kDispersion[j]} * buffer[t + j];
    x[t] = saturate16(acc >> 15);
  }
}

int16_t melpeVoicingCutoff(int16_t bpvc[5]) {
  // With the lowest band unvoiced the other strengths are left as they were. A strength of exactly
  // 8192 counts as voiced here but as unvoiced in the upper bands.
  if (bpvc[0] < 8192) return 0;
  bpvc[0] = 16384;
  int pattern = 0;
  for (int band = 1; band <= 4; ++band) {
    bpvc[band] = bpvc[band] > 8192 ? 16384 : 0;
    // Bands 1 and 2 voiced with 3 and 4 unvoiced give binary 1100, entry 12, so 2000 Hz is
    // returned as 16000.
    pattern = pattern * 2 + (bpvc[band] != 0 ? 1 : 0);
  }
  return static_cast<int16_t>(kCutoffHz[pattern] * 8);
}

// The estimate follows the gain but moves at most 9 units up or 35 down per call, and stays within
// 10 to 80 dB. From 5120, a gain of 9000 gives 5129 and a gain of 5000 gives 5085.
void melpeNoiseEstimate(int16_t& noise, int16_t gain) {
  const int16_t up = saturate16((int64_t{noise} * 2048 + 17691 + 1024) >> 11);
  const int16_t down = saturate16((int64_t{noise} * 2048 - 17749 * 4 + 1024) >> 11);
  int16_t n = up >= gain ? (gain > down ? gain : down) : up;
  if (n < 2560) n = 2560;
  if (n > 20480) n = 20480;
  noise = n;
}

int16_t melpeNoiseSuppress(int16_t noise, int16_t gain) {
  // Distance in Q8 dB above a level 3 dB over the noise, whose estimate counts for at most 20 dB.
  // At or below zero the logarithm further down has no valid argument, so the full 6 dB applies.
  const int32_t d = int32_t{gain} - (noise < 5120 ? noise : 5120) - 768;
  int32_t attenuation = 1536;
  if (d > 0) {
    const int16_t tail = pow10Short(saturate16((d * -819) >> 9), 14);
    // Computes -10 log10(1 - 10^(-d/10)); the factor 5/8 turns a Q12 logarithm into Q8 dB. At d =
    // 768 (3 dB) the gain drops by about 3 dB.
    const int32_t att = (int32_t{log10Short(static_cast<int16_t>(16384 - tail), 14)} * -5) >> 3;
    if (att < attenuation) attenuation = att;
  }
  return saturate16(int32_t{gain} - attenuation);
}

void melpeHarmonicPeriod(uint32_t& seed, const int16_t* amplitudes, int16_t cutoff, int n, int16_t* out) {
  int16_t random[kMaxPeriod / 2 + 1];
  melpeRandomFill(seed, random, n);
  int32_t f1 = 0;
  int32_t f2 = 0;
  int32_t g = 22938;
  bool classified = false;
  for (const CutoffClass& c : kCutoffClasses) {
    if (cutoff <= c.maxCutoff) {
      f1 = (int32_t{cutoff} * c.lower) >> 15;
      f2 = (int32_t{cutoff} * c.upper) >> 15;
      g = c.gain;
      classified = true;
      break;
    }
  }
  if (!classified) {
    f1 = (int32_t{cutoff} * 15073) >> 15;
    f2 = (int32_t{cutoff} + 1) >> 1;
  }
  // Converts a Q2 frequency to a harmonic number, 32000 being 8000 Hz. A cutoff of 8000 (1000 Hz)
  // with n = 80 gives f1 = 3800 and f2 = 4199, so h1 = 9 and h2 = 10.
  const int32_t h1 = (int32_t{fractionDivide(static_cast<int16_t>(f1), 32000)} * n) >> 15;
  const int32_t h2 = (int32_t{fractionDivide(static_cast<int16_t>(f2), 32000)} * n) >> 15;
  int16_t magnitudes[kMaxPeriod / 2 + 1];
  int16_t phases[kMaxPeriod / 2 + 1];
  int used = 0;
  for (int k = 0; k <= n / 2; ++k) {
    // Zero for even harmonics and n/2 for odd ones, which places the pulse in the middle of the
    // period.
    const int32_t pulsePhase = ((k * n) % (2 * n)) / 2;
    if (k <= h1) {
      magnitudes[k] = amplitudes[k];
      phases[k] = static_cast<int16_t>(pulsePhase);
    } else if (k <= h2) {
      // This branch implies h2 > h1, so the divisor is positive. The weight blends both the gain
      // and the amount of random phase.
      const int32_t w = fractionDivide(static_cast<int16_t>(k - h1), static_cast<int16_t>(h2 - h1));
      magnitudes[k] = static_cast<int16_t>(((((w * g) >> 15) - w + 32767) * amplitudes[k]) >> 15);
      int32_t phase = pulsePhase - ((int32_t{random[used++]} * w) >> 15);
      // The random part is below n, so one addition brings the phase back into 0..n-1, the range
      // the cosine lookup relies on.
      if (phase < 0) phase += n;
      phases[k] = static_cast<int16_t>(phase);
    } else {
      magnitudes[k] = static_cast<int16_t>((int32_t{amplitudes[k]} * g) >> 15);
      const int16_t r = random[used++];
      phases[k] = static_cast<int16_t>(r == 0 ? 0 : n - r);
    }
  }
  melpeInverseDft(magnitudes, phases, n, out);
}

void melpeInverseDft(int16_t* magnitudes, const int16_t* phases, int n, int16_t* out) {
  int16_t cosine[2 * kMaxPeriod];
  // Equals 2^19 / n, so 2 * w * i spans 2^20 for a full turn. Angles past the half turn are
  // mirrored, and the half turn itself is lowered by one so that it fits 16 bits after the shift.
  const int32_t w = fractionDivide(16, static_cast<int16_t>(n));
  for (int i = 0; i < n; ++i) {
    int32_t x = 2 * w * i;
    if (x > (1 << 19)) {
      x = (1 << 20) - x;
    } else if (x == (1 << 19)) {
      x = (1 << 19) - 1;
    }
    cosine[i] = cosQ15(static_cast<int16_t>(x >> 4));
    // The second copy lets the lookup add a phase below n to the reduced index without another
    // modulo.
    cosine[i + n] = cosine[i];
  }
  // Each harmonic is scaled by 2/n from Q13 to Q15: for n = 80, w2 is 3276 and an amplitude of
  // 8192 becomes 819. The constant term, and the top one when n is even, have no mirror image and
  // get half.
  const int32_t w2 = w >> 1;
  const int half = n >> 1;
  magnitudes[0] = static_cast<int16_t>((int32_t{magnitudes[0]} * (w2 >> 1)) >> 15);
  for (int k = 1; k < half; ++k) magnitudes[k] = static_cast<int16_t>((int32_t{magnitudes[k]} * w2) >> 15);
  magnitudes[half] = static_cast<int16_t>((int32_t{magnitudes[half]} * ((n % 2 == 0) ? (w2 >> 1) : w2)) >> 15);
  constexpr int64_t kHigh = (int64_t{1} << 30) - 1;
  constexpr int64_t kLow = -(int64_t{1} << 30);
  for (int j = 0; j < n; ++j) {
    int64_t acc = int64_t{magnitudes[0]} << 15;
    for (int k = 1; k <= half; ++k) {
      acc += int64_t{cosine[((k * j) % n) + phases[k]]} * magnitudes[k];
      // Limited after each term, so later terms move away from the limit; one clamp after the loop
      // would give other samples on loud periods.
      if (acc > kHigh) acc = kHigh;
      if (acc < kLow) acc = kLow;
    }
    out[j] = saturate16((acc + 0x4000) >> 15);
  }
}

void melpeScaleToGain(int16_t* e, int16_t target, int n, int16_t& previousFactor) {
  int16_t v[kMaxPeriod];
  // Four bits of headroom let the energy of 160 full-scale samples fit. The probe then selects a
  // shift d that uses the available range, where a negative d enlarges quiet periods. A zero probe
  // means samples of 0..15, which need no shift.
  vecShiftRight(v, e, 4, n);
  const int32_t probe = vecEnergy(v, n, 1);
  const int d = probe != 0 ? 4 - ((normShift32(probe) - 1) >> 1) : 0;
  vecShiftCopy(v, e, d, n);
  const int32_t energy = vecEnergy(v, n, 0);
  // log10 of n A^2 / (energy of e), with energy of e = energy of v times
  // 4^d (log10 4 = 2466 in Q12), halved into the square root.
  const int32_t logRatio = int32_t{log10Short(static_cast<int16_t>(n << 7), 7)} + 2 * int32_t{target} -
                           2 * int32_t{log10Long(energy + 1, 0)} - d * 2466;
  const int16_t g = pow10Short(saturate16(logRatio >> 1), 13);
  const int32_t p = previousFactor;
  const int head = n < 9 ? n : 9;
  for (int i = 0; i < head; ++i) {
    // Weights move in tenths from 0.9 old and 0.1 new to the reverse. From 8192 to 16384 the first
    // sample uses 9010, about 1.1.
    const int32_t factor = (p * (((9 - i) * 26214) >> 3) + int32_t{g} * (((i + 1) * 26214) >> 3)) >> 15;
    // Saturated like every other sample: a wrapped value would click with
    // the opposite sign.
    e[i] = saturate16((int64_t{e[i]} * factor) >> 13);
  }
  vecScaleQ13(e + head, g, n - head);
  previousFactor = g;
}

}  // namespace melpe
