/*
 * Cleans speech in 180-sample steps by weighting its short-time spectrum and overlap-adding the
 * result. noisePreprocessInit must run first; the first noisePreprocessFrame call then builds a
 * noise estimate from its own input. Each call joins 76 saved samples to the new frame, and
 * processBlock transforms the block, updates the noise trackers, derives a gain per bin and
 * transforms back. The state carries the trackers, the previous amplitudes and the output tail
 * from call to call, so each signal needs its own state and its frames in order.
 */
#include "melpe/noise_preprocessor.h"

#include "melpe/fft.h"
#include "melpe/fixed_point.h"
#include "melpe/vector_ops.h"

namespace melpe {

namespace {

using V = NppValue;

constexpr V kZero = {0, 0};
// Together with the cap of 4000 in make, this keeps exponents within int16 however many products
// are chained.
constexpr int16_t kExponentFloor = -2000;  // below this a value counts as 0

// v * 2^exp2, normalised.
V make(int64_t v, int exp2) {
  // Low bits shifted out are dropped. For example, 3 becomes mantissa 24576 with exponent 2, since
  // 0.75 * 4 = 3, and 100000 becomes 25000 with exponent 17.
  if (v == 0 || exp2 < kExponentFloor) return kZero;
  // Shift into [16384, 32767] or [-32768, -16384] by the fewest shifts.
  auto bits = [](uint64_t m) { return m == 0 ? 0 : 64 - __builtin_clzll(m); };
  if (v > 32767 || v < -32768) {
    // For negative numbers ~v counts the bits needed, so -65536 takes one shift to -32768 rather
    // than two.
    const int k = bits(static_cast<uint64_t>(v < 0 ? ~v : v)) - 15;
    v >>= k;
    exp2 += k;
  } else if (v < 16384 && v > -16384) {
    const int k = 15 - bits(static_cast<uint64_t>(v < 0 ? -v : v));
    v = shiftLeft(v, k);
    exp2 -= k;
  }
  if (exp2 + 15 < kExponentFloor) return kZero;
  if (exp2 + 15 > 4000) return {static_cast<int16_t>(v < 0 ? -32768 : 32767), 4000};
  return {static_cast<int16_t>(v), static_cast<int16_t>(exp2 + 15)};
}

V fromQ15(int32_t q15) { return make(q15, -15); }
V fromInt(int64_t v) { return make(v, 0); }

V mul(V a, V b) { return (a.m == 0 || b.m == 0) ? kZero : make(int64_t{a.m} * b.m, a.e + b.e - 30); }

V add(V a, V b) {
  if (a.m == 0) return b;
  if (b.m == 0) return a;
  const int top = a.e > b.e ? a.e : b.e;
  const int da = top - a.e;
  const int db = top - b.e;
  // Both mantissas are aligned to the larger exponent with 24 guard bits. A term more than 40
  // places lower has no bits left, and the test also keeps the shift count in range.
  const int64_t x = da > 40 ? 0 : shiftLeft(a.m, 24) >> da;
  const int64_t y = db > 40 ? 0 : shiftLeft(b.m, 24) >> db;
  return make(x + y, top - 15 - 24);
}

// Goes through make because the negative of -32768 does not fit in 16 bits; it becomes 16384 with
// the exponent one higher.
V negate(V a) { return make(-int64_t{a.m}, a.e - 15); }
V sub(V a, V b) { return add(a, negate(b)); }

// a / b; a zero divisor gives the largest value.
V div(V a, V b) {
  // The numerator is tested first, so 0 / 0 gives 0 and not the largest value.
  if (a.m == 0) return kZero;
  if (b.m == 0) return {32767, 4000};
  return make(shiftLeft(a.m, 30) / b.m, a.e - b.e - 30);
}

bool less(V a, V b) { return sub(a, b).m < 0; }
V minOf(V a, V b) { return less(b, a) ? b : a; }
V maxOf(V a, V b) { return less(a, b) ? b : a; }

// The value in Qq, saturated to 32 bits.
int32_t toQ(V a, int q) {
  if (a.m == 0) return 0;
  const int s = a.e - 15 + q;
  if (s > 40) return a.m < 0 ? INT32_MIN : INT32_MAX;
  // A tiny negative value gives -1, the same as an arithmetic right shift would.
  if (s < -40) return a.m < 0 ? -1 : 0;
  return saturate32(shiftSigned(a.m, -s));
}

// Exactly 1.0 would be 32768 and comes out as 32767.
int16_t toQ15Sat(V a) { return saturate16(toQ(a, 15)); }

V squareRoot(V a) {
  if (a.m <= 0) return kZero;
  int exp2 = a.e - 15;  // a = m * 2^exp2
  int64_t m = a.m;
  // The exponent must be even to be halved exactly. For 2 it is -13, so the mantissa doubles to
  // 32768 and the exponent becomes -14; the root is then 5931641 * 2^-22, or 1.4142.
  if (exp2 & 1) {
    m = shiftLeft(m, 1);
    exp2 -= 1;
  }
  return make(integerSqrt(static_cast<uint64_t>(shiftLeft(m, 30))), exp2 / 2 - 15);
}

// 2^x for x in Q15 (any sign), as a value.
V pow2(int64_t xQ15) {
  if (xQ15 < -32768 * 1000) return kZero;
  if (xQ15 > 32768 * 1000) return {32767, 4000};
  // The shift rounds down, so the fraction is never negative: -0.5 splits into -1 and 0.5, giving
  // 1.4142 / 2.
  const int64_t n = xQ15 >> 15;
  const int64_t f = xQ15 - n * 32768;  // 0..32767
  // 2^f = 10^(f log10 2): log10 2 = 9864 in Q15.
  const int16_t mant = pow10Short(static_cast<int16_t>((f * 9864) >> 18), 14);  // Q14, 1..2
  return make(mant, static_cast<int>(n) - 14);
}

// log10 of a positive value, Q12.
int32_t log10Of(V a) {
  // Zero and negative input return -64 in Q12 in place of minus infinity.
  if (a.m <= 0) return -32768 * 8;
  return log10Short(a.m, 15) + int32_t{a.e} * 1233;
}

// Analysis and synthesis window, Q15: sine tapers of 76 samples, flat
// between them; the tapers are complementary in power.
int16_t window(int n) {
  // Angles are Q15 fractions of pi. The rise at n uses (n + 1) / 152 and the fall at 180 + n uses
  // (75 - n) / 152, which add up to a quarter turn, so the squares sum to one. That suits a window
  // applied both before the forward and after the inverse transform.
  if (n < kNppOverlap) return sinQ15(static_cast<int16_t>(((n + 1) * 32768 + 76) / 152));
  if (n < 180) return 32767;
  return sinQ15(static_cast<int16_t>(((255 - n) * 32768 + 76) / 152));
}

// Sum over the 256-bin spectrum of a 129-bin half.
V spectrumSum(const V* bins) {
  V sum = kZero;
  for (int k = 1; k < 128; ++k) sum = add(sum, bins[k]);
  // Bins 1 to 127 stand for their mirror images too and count twice; bins 0 and 128 have no
  // mirror.
  return add(add(sum, sum), add(bins[0], bins[128]));
}

// The windowed block, normalised, through the forward transform: returns
// the exponent e such that bin values are data * 2^e in input units.
int windowAndTransform(const int16_t* block, int16_t data[512]) {
  int16_t windowed[kNppBlock];
  for (int n = 0; n < kNppBlock; ++n) windowed[n] = static_cast<int16_t>((int32_t{block[n]} * window(n)) >> 15);
  int32_t peak = vecMaxAbs(windowed, kNppBlock);
  // A silent block counts as peak 1, so the normalisation has a nonzero value to work on.
  if (peak == 0) peak = 1;
  const int shift = normShift16(saturate16(peak));
  for (int n = 0; n < kNppBlock; ++n) {
    data[2 * n] = saturate16(shiftLeft(windowed[n], shift));
    data[2 * n + 1] = 0;
  }
  const int s = fftComplex(data, 1);
  // The normalising shift is taken off the transform's own scale: s = 8 with shift = 3 means that
  // each bin is worth 2^5 times its stored value.
  return s - shift;
}

// Gives every tracker a starting point from one block, so that the first minimum search compares
// against a plausible noise level instead of zeros.
void initialSpectrum(NoisePreprocessorState& st, const int16_t* block) {
  // Blackman-Tukey: the circular autocorrelation of the windowed block,
  // lag-windowed by the 32-point Parzen window, transformed back.
  int16_t windowed[kNppBlock];
  for (int n = 0; n < kNppBlock; ++n) windowed[n] = static_cast<int16_t>((int32_t{block[n]} * window(n)) >> 15);
  int64_t r[32];
  for (int tau = 0; tau < 32; ++tau) {
    int64_t sum = 0;
    for (int n = 0; n < kNppBlock; ++n) sum += int64_t{windowed[n]} * windowed[(n + tau) & 255];
    // The two pieces meet at tau = 16, where both give 8192, and the second reaches zero at 32, so
    // 32 lags are enough.
    int64_t lag = tau <= 16 ? 32768 - 192 * tau * tau + 6 * tau * tau * tau
                            : 2 * int64_t{32 - tau} * (32 - tau) * (32 - tau);
    r[tau] = (sum * lag) >> 15;
  }
  for (int k = 0; k < kNppBins; ++k) {
    int64_t s = r[0];
    for (int tau = 1; tau < 32; ++tau) {
      // cos(2 pi k tau / 256), angle as a Q15 fraction of pi.
      const int16_t angle = static_cast<int16_t>(((k * tau) & 255) * 256 - (((k * tau) & 255) >= 128 ? 65536 : 0));
      s += 2 * ((r[tau] * cosQ15(angle)) >> 15);
    }
    // Rounding can push the sum slightly below zero, but a power must not be negative.
    if (s < 0) s = 0;
    // Periodogram units are |X|^2 / 256.
    const V spectrum = make(s, -8);
    st.noise[k] = spectrum;
    st.noiseReference[k] = mul(spectrum, fromQ15(46341));
  }
  st.totalNoiseReference = spectrumSum(st.noiseReference);
  st.segmentalSnr = div(make(14648 * 128, 0), maxOf(st.totalNoiseReference, fromInt(1)));
  for (int k = 0; k < kNppBins; ++k) {
    const V p = st.noise[k];
    st.smoothed[k] = p;
    st.windowMinimum[k] = p;
    st.subwindowMinimum[k] = p;
    st.overallMinimum[k] = p;
    for (auto& stored : st.storedMinimum) stored[k] = p;
    // With the second moment at 2 P^2 and the first squared at 1.5 P^2, the starting variance is
    // 0.5 P^2.
    st.moment1[k] = mul(p, make(20066, -14));  // 1.2247 P
    st.moment2[k] = mul(mul(p, p), fromInt(2));
    st.localMinimum[k] = 0;
    st.inverseDof[k] = 0;
    st.alpha[k] = 0;
  }
  st.alphaCorrection = 29491;
}

// Saturation at 32767 limits the factor to just under 8. At q = 0 the result is 4096, which is
// 1.0; with the coefficients 11478, 9622 and 8067, q = 16384 would give 41586 and is cut to 32767.
int16_t boundedPoly(int32_t q, int32_t a1, int32_t a2, int32_t a3) {
  // 1 + a1 q + a2 q^2 + a3 q^3 in Q12, coefficients in thousandths.
  const int64_t q2 = (int64_t{q} * q) >> 15;
  const int64_t q3 = (q2 * q) >> 15;
  const int64_t v = 32768 + (a1 * int64_t{q} + a2 * q2 + a3 * q3) / 1000;
  return saturate16(v >> 3);
}

// Chooses a smoothing factor per bin and updates the smoothed periodogram. It reads st.noise as
// the previous block left it, so it must run before trackMinimum.
void smoothPeriodogram(NoisePreprocessorState& st, const V* periodogram, V frameEnergy) {
  const V ratio = div(spectrumSum(st.smoothed), maxOf(frameEnergy, fromInt(1)));
  const V d = sub(ratio, fromInt(1));
  int32_t alphaTilde = toQ15Sat(div(fromInt(1), add(fromInt(1), mul(d, d))));
  // The correction drops when the smoothed total and the frame energy disagree. A ratio of 2 gives
  // 0.5, raised to 0.7; starting from 0.9, the stored value becomes 0.7 * 0.9 + 0.3 * 0.7 = 0.84.
  if (alphaTilde < 22938) alphaTilde = 22938;
  st.alphaCorrection = static_cast<int16_t>((int32_t{22938} * st.alphaCorrection + 9830 * alphaTilde) >> 15);

  int32_t snrQ15 = toQ(st.segmentalSnr, 15);
  if (snrQ15 < 32 * 32768) snrQ15 = 32 * 32768;
  if (snrQ15 > 16384 * 32768) snrQ15 = 16384 * 32768;
  int32_t alphaMin = pow10Short(saturate16((-5 * int32_t{log10Long(snrQ15, 15)}) >> 3), 15);
  // The lower limit for the smoothing factor falls as the signal-to-noise ratio rises, and is held
  // between 0.05 and 0.3.
  if (alphaMin < 1638) alphaMin = 1638;
  if (alphaMin > 9830) alphaMin = 9830;

  const V top = fromQ15((int32_t{30802} * st.alphaCorrection) >> 15);
  for (int k = 0; k < kNppBins; ++k) {
    // A bin close to its noise estimate is smoothed heavily, up to 0.94 times the correction. At
    // four times the noise r is 3 and the factor falls to a tenth, so the bin follows the input
    // quickly.
    const V r = sub(div(st.smoothed[k], maxOf(st.noise[k], make(1, -60))), fromInt(1));
    int32_t a = toQ15Sat(div(top, add(fromInt(1), mul(r, r))));
    if (a < alphaMin) a = alphaMin;
    st.alpha[k] = static_cast<int16_t>(a);
    st.smoothed[k] = add(mul(fromQ15(a), st.smoothed[k]), mul(fromQ15(32768 - a), periodogram[k]));
  }
}

// A minimum of a fluctuating power lies below its mean, so the smoothed power is scaled up before
// the minimum search. The scale grows with the variance, measured from running first and second
// moments.
void biasCorrection(NoisePreprocessorState& st, V* minimumWindow, V* subwindow) {
  int64_t sum = 0;
  for (int k = 0; k < kNppBins; ++k) {
    int32_t beta = (int32_t{st.alpha[k]} * st.alpha[k]) >> 15;
    if (beta > 26214) beta = 26214;
    const V b = fromQ15(beta);
    const V nb = fromQ15(32768 - beta);
    const V p = st.smoothed[k];
    st.moment1[k] = add(mul(b, st.moment1[k]), mul(nb, p));
    st.moment2[k] = add(mul(b, st.moment2[k]), mul(nb, mul(p, p)));
    const V variance = sub(st.moment2[k], mul(st.moment1[k], st.moment1[k]));
    const V sigma2 = st.noise[k];
    // Variance over twice the squared noise power, limited to 0..0.5; the divisor has a floor for
    // bins without noise.
    int32_t q = toQ15Sat(div(variance, maxOf(mul(fromInt(2), mul(sigma2, sigma2)), make(1, -120))));
    if (q < 0) q = 0;
    if (q > 16384) q = 16384;
    st.inverseDof[k] = static_cast<int16_t>(q);
    sum += (k == 0 || k == 128) ? q : 2 * q;
  }
  int32_t average = static_cast<int32_t>(sum / 256);
  if (average < 0) average = 0;
  st.averageInverseDof = saturate16(average);
  // 1 + 1.5 sqrt(average), Q13.
  const int32_t root = static_cast<int32_t>(integerSqrt(static_cast<uint64_t>(average) << 15));
  const V bc = make(8192 + ((int64_t{12288} * root) >> 15), -13);
  for (int k = 0; k < kNppBins; ++k) {
    const V base = mul(bc, st.smoothed[k]);
    const int32_t q = st.inverseDof[k];
    minimumWindow[k] = mul(base, make(boundedPoly(q, 11478, 9622, 8067), -12));
    subwindow[k] = mul(base, make(boundedPoly(q, 3308, 1940, 1138), -12));
  }
}

// The counter runs 1 to 8 and then 0. Block 1 restarts the minima, later blocks lower them, and
// block 0 closes the subwindow and files its minimum. The noise estimate changes only at counts 2
// to 8.
void trackMinimum(NoisePreprocessorState& st, const V* minimumWindow, const V* subwindow) {
  const int counter = st.subframeCounter;
  for (int k = 0; k < kNppBins; ++k) {
    if (counter == 1) {
      st.windowMinimum[k] = minimumWindow[k];
      st.subwindowMinimum[k] = subwindow[k];
    } else if (less(minimumWindow[k], st.windowMinimum[k])) {
      st.windowMinimum[k] = minimumWindow[k];
      st.subwindowMinimum[k] = subwindow[k];
      // A minimum lowered in the closing block does not count as a local one, so the flag is
      // cleared there.
      st.localMinimum[k] = counter != 0 ? 1 : 0;
    }
    if (counter >= 2) st.noise[k] = minOf(st.subwindowMinimum[k], st.overallMinimum[k]);
  }
  if (counter == 0) {
    // The slope limit: how far above the overall minimum a local minimum
    // may lie and still replace it at once.
    const int16_t q = st.averageInverseDof;
    V slope = make(8, 0);
    // The limit tightens as the average variance measure grows: 8 below 0.03 or before 50 blocks,
    // then 4 up to 0.05, 2 below 0.06 and 1.2 from there on.
    if (st.frameCount >= 50 && q >= 983) slope = q <= 1637 ? make(4, 0) : q < 1966 ? make(2, 0) : make(19661, -14);
    for (int k = 0; k < kNppBins; ++k) {
      st.storedMinimum[st.subwindowIndex][k] = st.windowMinimum[k];
      V overall = st.storedMinimum[0][k];
      for (int s = 1; s < kNppSubwindows; ++s) overall = minOf(overall, st.storedMinimum[s][k]);
      st.overallMinimum[k] = overall;
      // Lets the estimate follow rising noise without waiting for older, lower minima to leave the
      // ring. All eight entries are overwritten, since any one left behind would pull the overall
      // minimum down again.
      if (st.localMinimum[k] && less(overall, st.subwindowMinimum[k]) &&
          less(st.subwindowMinimum[k], mul(slope, overall))) {
        st.overallMinimum[k] = st.subwindowMinimum[k];
        for (auto& stored : st.storedMinimum) stored[k] = st.subwindowMinimum[k];
      }
      st.localMinimum[k] = 0;
    }
    st.subwindowIndex = static_cast<int16_t>((st.subwindowIndex + 1) % kNppSubwindows);
  }
  for (int k = 0; k < kNppBins; ++k) st.noiseReference[k] = mul(st.noise[k], fromQ15(46341));
  st.subframeCounter = static_cast<int16_t>((counter + 1) % 9);
}

// ½ E1(v), Q15 (v a positive value).
int64_t halfExpIntegral(V v) {
  // Three fits split at v = 0.1 and v = 1. They join almost without a step: about 28016 against
  // 28017 at the first and 0.083 from both sides at the second.
  const int32_t logV = log10Of(v);  // Q12
  if (logV < -4096) return ((int64_t{-18923} * logV) >> 11) - 9830;  // -1.15497 log10 v - 0.3
  if (logV <= 0) return ((int64_t{-25297} * logV) >> 12) + 2720;      // -0.772 log10 v + 0.0830
  const int32_t vQ12 = toQ(v, 12);
  if (vQ12 > 200 * 4096) return 0;
  // 0.5 * 2^(-(0.52002 + 1.03998 v) * 1.66095)
  const int64_t inner = 17040 + ((int64_t{34078} * vQ12) >> 12);  // Q15
  const int64_t exponent = -((inner * 27213) >> 14) - 32768;       // Q15
  return toQ(pow2(exponent), 15);
}

void lsaGain(NoisePreprocessorState& st, const V* gamma, int16_t* gains) {
  for (int k = 0; k < kNppBins; ++k) {
    const V xi = st.prioriSnr[k];
    const int32_t qk = st.absenceProbability[k];
    // Keeps the divisor above zero if the absence probability reaches full scale.
    const V oneMinusQ = fromQ15(qk >= 32767 ? 1 : 32768 - qk);
    const V ratio = div(xi, add(xi, oneMinusQ));  // xi' / (1 + xi')
    V v = mul(ratio, gamma[k]);
    // The floor keeps the logarithm in halfExpIntegral finite.
    if (less(v, make(1, -52))) v = make(1, -52);
    const int64_t half = halfExpIntegral(v);
    const int64_t log2e = 23637;  // Q14
    const V e = pow2((half * log2e) >> 14);
    const V lsa = mul(ratio, e);
    // Speech presence: 1 / (1 + q/(1-q) (1 + xi') exp(-v)).
    const V xiPrime = div(xi, oneMinusQ);
    const int32_t vQ12 = toQ(v, 12);
    V presence = fromInt(1);
    // From v = 60 on, exp(-v) is taken as zero and speech as certain.
    if (vQ12 < 60 * 4096) {
      const V expMinusV = pow2(-((int64_t{vQ12} * 47274) >> 12));
      const V term = mul(mul(div(fromQ15(qk), oneMinusQ), add(fromInt(1), xiPrime)), expMinusV);
      presence = div(fromInt(1), add(fromInt(1), term));
    }
    int32_t p = toQ15Sat(presence);
    // The presence factor is kept at 0.12 or more, and the gain itself saturates just below 1, so
    // no bin is amplified.
    if (p < 3932) p = 3932;
    const int32_t g = toQ15Sat(lsa);
    gains[k] = static_cast<int16_t>((int64_t{g} * p) >> 15);
  }
}

int16_t gainFloorTarget(int16_t speechAbsent, V snr) {
  if (speechAbsent) return 3932;
  // 0.12 * 2^(0.65 log2(S + 0.5) - 7.2134), at most 0.25.
  const V s = add(snr, make(1, -1));
  // The floor rises with the signal-to-noise ratio: S + 0.5 = 2048 gives about 0.115, while 8192
  // would give 0.28 and is capped at 0.25.
  const int64_t log2S = (int64_t{log10Of(s)} * 108853) >> 15;  // log2 = log10 * 3.3219, Q12
  const int64_t x = ((log2S * 42598) >> 16) * 8 - ((int64_t{472742} * 32768) >> 16);  // Q15
  int32_t f = toQ15Sat(mul(fromQ15(3932), pow2(x)));
  if (f > 8192) f = 8192;
  return static_cast<int16_t>(f);
}

// Writes 256 windowed samples whose two ends still need overlap-adding by the caller.
// initialSpectrum must have filled the state before the first block.
void processBlock(NoisePreprocessorState& st, const int16_t* block, int16_t* out) {
  if (st.firstBlock) {
    for (int k = 0; k < kNppBins; ++k) {
      st.amplitude[k] = kZero;
      st.prioriSnr[k] = fromQ15(3932);
      st.absenceProbability[k] = 32735;
    }
    st.savedSnr = st.segmentalSnr;
    st.longTermEnergy = kZero;
  }
  if (st.frameCount < 50) ++st.frameCount;

  int16_t data[512];
  const int scale = windowAndTransform(block, data);
  V periodogram[kNppBins];
  V magnitude[kNppBins];
  for (int k = 0; k < kNppBins; ++k) {
    int64_t p = 2 * (int64_t{data[2 * k]} * data[2 * k] + int64_t{data[2 * k + 1]} * data[2 * k + 1]);
    // Keeps every bin above zero, even in silence.
    if (p < 1) p = 1;
    // |X|^2 / 256 in input units; the doubling is undone in the exponent.
    periodogram[k] = make(p, 2 * scale - 8 - 1);
    magnitude[k] = squareRoot(periodogram[k]);
  }
  const V frameEnergy = spectrumSum(periodogram);

  V minimumWindow[kNppBins];
  V subwindow[kNppBins];
  // The order matters: biasCorrection needs the new smoothing factors and powers, and trackMinimum
  // needs the scaled powers and the average that biasCorrection leaves.
  smoothPeriodogram(st, periodogram, frameEnergy);
  biasCorrection(st, minimumWindow, subwindow);
  trackMinimum(st, minimumWindow, subwindow);

  V gamma[kNppBins];
  V gammaMax = kZero;
  for (int k = 0; k < kNppBins; ++k) {
    gamma[k] = div(periodogram[k], maxOf(st.noiseReference[k], make(1, -60)));
    gammaMax = maxOf(gammaMax, gamma[k]);
  }
  const V gammaMean = mul(spectrumSum(gamma), make(1, -8));
  const V root2 = make(23170, -14);
  // The reference is sqrt(2) times the noise, so the tests mean a bin at 50 times the noise power,
  // a mean of twice the noise, or a frame energy over four times the noise. The last one uses the
  // total from the previous block.
  const bool speech = !less(gammaMax, make(18102, -9)) || !less(gammaMean, root2) ||
                      less(mul(make(23170, -13), st.totalNoiseReference), frameEnergy);

  int16_t gains[kNppBins];
  if (st.firstBlock) {
    for (int k = 0; k < kNppBins; ++k) {
      gains[k] = 3932;
      st.amplitude[k] = mul(fromQ15(3932), magnitude[k]);
    }
    st.firstBlock = 0;
  } else {
    const V invRoot2 = make(23170, -15);
    for (int k = 0; k < kNppBins; ++k) {
      const V previous = mul(st.amplitude[k], st.amplitude[k]);
      // Mixes 0.93 of the previous cleaned power over noise with 0.07 of the current excess. A
      // previous ratio of 2 and gamma of 3 give 1.86 + 0.16 = 2.02.
      V xi = mul(make(30474, -15), div(previous, maxOf(st.noiseReference[k], make(1, -60))));
      if (less(invRoot2, gamma[k])) xi = add(xi, mul(make(18350, -18), sub(gamma[k], invRoot2)));
      st.prioriSnr[k] = xi;
    }
    const int16_t target = gainFloorTarget(speech ? 0 : 1, st.segmentalSnr);
    // A tenth of the new target enters per block, so the floor does not jump when the speech
    // decision flips.
    st.gainFloor = static_cast<int16_t>((int32_t{29491} * st.gainFloor + int32_t{3277} * target) >> 15);
    for (int k = 0; k < kNppBins; ++k) st.prioriSnr[k] = maxOf(st.prioriSnr[k], fromQ15(st.gainFloor));

    if (!speech) {
      for (int k = 0; k < kNppBins; ++k) st.absenceProbability[k] = 32735;
    } else {
      if (less(root2, gammaMean)) {
        st.longTermEnergy = add(mul(make(64046, -16), st.longTermEnergy), mul(make(1490, -16), frameEnergy));
        V snr = sub(div(st.longTermEnergy, maxOf(st.totalNoiseReference, make(1, -60))), fromInt(1));
        // When the long-term energy does not exceed the noise, the last positive ratio is kept.
        if (snr.m <= 0) snr = st.savedSnr;
        st.segmentalSnr = snr;
        st.savedSnr = snr;
      }
      for (int k = 0; k < kNppBins; ++k) {
        // A running share of blocks with low gamma: the factors 30597 and 2171 add up to 32768, so
        // the value stays within 0..1. The copy is limited to about 0.001..0.999, which keeps 1 -
        // q above zero in lsaGain.
        int32_t ind = (int32_t{30597} * st.absenceIndicator[k]) >> 15;
        if (less(gamma[k], make(19273, -15))) ind += 2171;
        st.absenceIndicator[k] = saturate16(ind);
        st.absenceProbability[k] = static_cast<int16_t>(ind < 33 ? 33 : ind > 32735 ? 32735 : ind);
      }
    }
    lsaGain(st, gamma, gains);
    // Stored after the gains, because the next block's prior ratio is built from these amplitudes.
    for (int k = 0; k < kNppBins; ++k) st.amplitude[k] = mul(fromQ15(gains[k]), magnitude[k]);
  }

  // Weight the spectrum, mirror it and transform back.
  int32_t weighted[2 * kNppBins];
  int32_t peak = 1;
  for (int k = 0; k < kNppBins; ++k) {
    weighted[2 * k] = (int32_t{data[2 * k]} * gains[k]) >> 15;
    weighted[2 * k + 1] = (int32_t{data[2 * k + 1]} * gains[k]) >> 15;
    for (int c = 0; c < 2; ++c) {
      const int32_t a = weighted[2 * k + c] < 0 ? -weighted[2 * k + c] : weighted[2 * k + c];
      if (a > peak) peak = a;
    }
  }
  // The gains may have shrunk the spectrum, so it is scaled up again to keep precision in the
  // 16-bit inverse transform.
  const int norm = normShift16(saturate16(peak));
  for (int k = 0; k < kNppBins; ++k) {
    data[2 * k] = saturate16(shiftLeft(weighted[2 * k], norm));
    data[2 * k + 1] = saturate16(shiftLeft(weighted[2 * k + 1], norm));
  }
  for (int k = 1; k < 128; ++k) {
    data[2 * (256 - k)] = data[2 * k];
    // Mirror bins are complex conjugates, which makes the output real; -32768 has no 16-bit
    // negative and becomes 32767.
    data[2 * (256 - k) + 1] = data[2 * k + 1] == -32768 ? 32767 : static_cast<int16_t>(-data[2 * k + 1]);
  }
  data[1] = 0;
  data[257] = 0;
  const int inverse = fftComplex(data, -1);
  // The inverse lacks its 1/256; undo the normalisation and the forward scale.
  const int shift = inverse - norm + scale - 8;
  for (int n = 0; n < kNppBlock; ++n) {
    const int64_t v = (int64_t{data[2 * n]} * window(n)) >> 15;
    out[n] = saturate16(shiftSigned(v, -shift));
  }
  // Updated last, so the speech decision and the ratio above work with the previous block's total.
  st.totalNoiseReference = spectrumSum(st.noiseReference);
}

}  // namespace

void noisePreprocessInit(NoisePreprocessorState& state) {
  state = NoisePreprocessorState{};
  state.firstCall = 1;
  state.frameCount = 0;
}

void noisePreprocessFrame(NoisePreprocessorState& st, const int16_t* input, int16_t* output, int rate) {
  int16_t block[kNppBlock];
  if (st.firstCall) {
    // At 1200 the estimate uses 256 real samples; at other rates 76 zeros stand in front of the
    // frame. The frame is then processed in the normal way as well.
    if (rate == 1200) {
      vecCopy(block, input, kNppBlock);
    } else {
      vecZero(block, kNppOverlap);
      vecCopy(block + kNppOverlap, input, 180);
    }
    initialSpectrum(st, block);
    for (int k = 0; k < kNppBins; ++k) st.absenceIndicator[k] = 16384;
    st.gainFloor = 3932;
    st.subframeCounter = 0;
    st.subwindowIndex = 0;
    st.firstBlock = 1;
    vecZero(st.tail, kNppOverlap);
    vecZero(st.history, kNppOverlap);
    st.firstCall = 0;
  }
  vecCopy(block, st.history, kNppOverlap);
  vecCopy(block + kNppOverlap, input, 180);
  // The input is read for the last time here, before output is written, which is what allows both
  // to be the same buffer.
  vecCopy(st.history, input + 180 - kNppOverlap, kNppOverlap);
  int16_t out[kNppBlock];
  processBlock(st, block, out);
  // The fading end of the previous block is added to the rising start of this one. Samples 180 to
  // 255 are held back as the next tail, and the first 180 are complete.
  for (int n = 0; n < kNppOverlap; ++n) out[n] = saturate16(int32_t{out[n]} + st.tail[n]);
  vecCopy(st.tail, out + 180, kNppOverlap);
  vecCopy(output, out, 180);
}

}  // namespace melpe
