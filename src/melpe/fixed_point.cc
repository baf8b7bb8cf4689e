/*
 * Provides the coder's integer arithmetic in three layers: bit-by-bit root and division,
 * normalisation that scales operands into 16 bits, and logarithm, power and sine read from tables
 * with linear interpolation. Powers and most roots are chained through the logarithm, so the Q
 * format each step returns matters to the next. Arguments outside a function's domain give a fixed
 * result, such as 0 or -32767, instead of an error.
 */
#include "melpe/fixed_point.h"

#include "melpe/tables.h"

namespace melpe {

uint32_t integerSqrt(uint64_t v) {
  uint64_t r = 0;
  // Finds one result bit per pass, b running down the powers of four. For v = 10, b = 4 leaves v =
  // 6 and r = 4; b = 1 then leaves v = 1 and r = 3.
  for (uint64_t b = uint64_t{1} << 62; b != 0; b >>= 2) {
    if (v >= r + b) {
      v -= r + b;
      r = (r >> 1) + b;
    } else {
      r >>= 1;
    }
  }
  return static_cast<uint32_t>(r);
}

int16_t normalisedCorrelation(int64_t r, int64_t e1, int64_t e2, int q) {
  if (r <= 0 || e1 <= 0 || e2 <= 0) return 0;
  // The ratio r^2 / (e1 e2) is kept while the operands shrink into range.
  while (r > (int64_t{1} << 45)) {
    // Halving r and both energies divides the numerator and denominator of r^2 / (e1 e2) by four
    // alike. The + 1 keeps the energies above zero and rounds them up, so the ratio cannot rise.
    r >>= 1;
    e1 = (e1 >> 1) + 1;
    e2 = (e2 >> 1) + 1;
  }
  const unsigned __int128 num = static_cast<unsigned __int128>(r) * static_cast<uint64_t>(r) << (2 * q);
  const unsigned __int128 den = static_cast<unsigned __int128>(e1) * static_cast<uint64_t>(e2);
  const unsigned __int128 ratio = num / den;
  const uint64_t one = uint64_t{1} << (2 * q);
  const uint32_t root = integerSqrt(static_cast<uint64_t>(ratio > one ? one : ratio));
  return static_cast<int16_t>(root > 32767 ? 32767 : root);
}

int16_t fractionDivide(int16_t num, int16_t den) {
  if (num < 0 || den < 0 || num > den) return 0;
  // 1.0 has no Q15 form, so equal operands give the largest value. For 1 / 4 the loop sets its bit
  // in the second of 15 passes, giving 8192.
  if (num == den) return 32767;
  int32_t rest = num;
  int32_t quotient = 0;
  for (int i = 0; i < 15; ++i) {
    quotient <<= 1;
    rest <<= 1;
    if (rest >= den) {
      rest -= den;
      quotient += 1;
    }
  }
  return static_cast<int16_t>(quotient);
}

int16_t normShift32(int32_t x) {
  // 0 and -1 would both make v zero, on which the loop below would never end.
  if (x == 0) return 0;
  if (x == -1) return 31;
  uint32_t v = static_cast<uint32_t>(x < 0 ? ~x : x);
  int16_t n = 0;
  while (v < 0x40000000u) {
    v <<= 1;
    ++n;
  }
  return n;
}

int16_t normShift16(int16_t x) {
  if (x == 0) return 0;
  if (x == -1) return 15;
  int32_t v = x < 0 ? ~x : x;
  int16_t n = 0;
  while (v < 0x4000) {
    v <<= 1;
    ++n;
  }
  return n;
}

int16_t longDivide(int32_t num, int32_t den, int16_t numShift) {
  int64_t d = den < 0 ? -int64_t{den} : int64_t{den};
  int64_t n = shiftSigned(num, numShift);
  const bool negative = (num < 0) != (den < 0);
  if (n < 0) n = -n;
  while (d > 32767) {
    // Shifting both keeps the quotient: 100000 / 200000 becomes 12500 / 25000 after three passes
    // and gives 16384.
    d >>= 1;
    n >>= 1;
  }
  // A numerator above the denominator has no Q15 quotient; the division
  // reports 0 for it as for any num > den.
  if (n > d) return 0;
  const int16_t q = fractionDivide(static_cast<int16_t>(n), static_cast<int16_t>(d));
  return negative ? static_cast<int16_t>(-q) : q;
}

int16_t interpolateQ15(int16_t a, int16_t b, int16_t w) {
  // The weights add up to 32767, not 32768, and each product is rounded down, so even w = 0 turns
  // an a of 1000 into 999.
  const int32_t sum = (((32767 - int32_t{w}) * a) >> 15) + ((int32_t{w} * b) >> 15);
  return static_cast<int16_t>(sum);
}

int16_t median3(const int16_t v[3]) {
  const int16_t lo = v[0] < v[1] ? v[0] : v[1];
  const int16_t hi = v[0] < v[1] ? v[1] : v[0];
  if (v[2] <= lo) return lo;
  if (v[2] >= hi) return hi;
  return v[2];
}

int16_t relativeDifference(int16_t a, int16_t b) {
  const int32_t diff = a > b ? int32_t{a} - b : int32_t{b} - a;
  return longDivide(diff, a > b ? a : b, 0);
}

int16_t log10Short(int16_t x, int16_t q) {
  if (x <= 0) return -32767;
  int32_t v = x;
  int32_t d = 0;
  while (v < 128) {
    v <<= 1;
    ++d;
  }
  // x / 2^q equals (v / 128) * 2^e, and 1233 is log10(2) in Q12, the format of the result. For x =
  // 16384 and q = 14, v / 128 is 128 and e is -7.
  const int32_t e = 7 - q - d;
  const int32_t i = v >> 7;
  const int32_t ti = Tables::log10[i - 1];
  const int32_t tnext = Tables::log10[i];
  const int32_t r = (ti >> 1) + (((tnext - ti) * (v & 127)) >> 8) + e * 1233;
  return static_cast<int16_t>(r);
}

int16_t log10Long(int32_t x, int16_t q) {
  if (x <= 0) return -32767;
  int64_t v = x;
  int32_t d = 0;
  while (v < (int64_t{1} << 23)) {
    v <<= 1;
    ++d;
  }
  // Works as in log10Short, but the result is Q11, one fraction bit fewer; 2466 is log10(2) in
  // Q13.
  const int32_t e = 23 - q - d;
  const int32_t i = static_cast<int32_t>(v >> 23);
  const int64_t ti = Tables::log10[i - 1];
  const int64_t tnext = Tables::log10[i];
  const int64_t r = (ti >> 2) + (((tnext - ti) * (v & 0x7FFFFF)) >> 25) + ((int64_t{e} * 2466) >> 2);
  return static_cast<int16_t>(r);
}

int16_t pow10Short(int16_t x, int16_t q) {
  // x is Q12 and splits into a decade and a fraction: 6144 (1.5) gives n = 1 and j = 128. The
  // shift rounds down, so -2048 (-0.5) gives n = -1 and again j = 128.
  const int32_t n = x >> 12;
  if (n < -4) return 0;
  if (n > 4) return 32767;
  const int32_t j = (x >> 4) & 255;
  const int32_t mj = Tables::pow10Mantissa[j];
  const int32_t m = mj + (((Tables::pow10Mantissa[j + 1] - mj) * ((x & 15) << 11)) >> 15);
  const int64_t p = 2 * int64_t{m} * Tables::decade[n + 4];
  if (n >= 0) {
    const int64_t r = shiftSigned(p, 12 - q);
    return r > 32767 ? 32767 : static_cast<int16_t>(r);
  }
  return static_cast<int16_t>(shiftSigned(p, Tables::decadeShift[n + 4] + 12 - q));
}

int16_t powLong(int32_t x, int16_t power, int16_t qIn, int16_t qOut) {
  if (x <= 0) return 0;
  // power is Q15: 16384 leaves the Q11 logarithm as it is, and pow10Short, reading it as Q12, sees
  // half of it, which is the square root.
  const int32_t logValue = (int32_t{log10Long(x, qIn)} * power) >> 14;
  return pow10Short(saturate16(logValue), qOut);
}

int16_t sqrtLong(int32_t x, int16_t q) {
  if (x <= 0) return 0;
  // Needs no halving, unlike sqrtShort, because the Q11 logarithm is read as Q12.
  return pow10Short(log10Long(x, q), q);
}

int16_t sqrtShort(int16_t x, int16_t q) {
  if (x <= 0) return 0;
  return pow10Short(static_cast<int16_t>(log10Short(x, q) >> 1), q);
}

int16_t sqrtSeries(int16_t x) {
  if (x <= 0) return 0;
  const int32_t scaled = int32_t{x} << 16;
  const int n = normShift32(scaled);
  const int64_t normalised = int64_t{scaled} << n;
  // The normalised argument is 1 + 2t with -0.25 <= t < 0 (Q15).
  const int64_t t = ((normalised >> 1) - (int64_t{1} << 30)) >> 16;
  const int64_t t2 = (t * t) >> 15;
  const int64_t t3 = (t2 * t) >> 15;
  const int64_t t4 = (t2 * t2) >> 15;
  const int64_t t5 = (t4 * t) >> 15;
  // 2 * (1 + t - t^2/2 + t^3/2 - 5t^4/8 + 7t^5/8) in Q30.
  int64_t acc = (int64_t{1} << 31) + t * 65536 - t2 * 32768 + t3 * 32768 - ((40960 * t4) >> 15) * 32768 +
                ((57344 * t5) >> 15) * 32768 + 0x8000;
  if (acc > INT32_MAX) acc = INT32_MAX;
  // An odd n leaves a factor of 1 / sqrt 2, here 46340 / 65536; the shift by n / 2 below undoes
  // the rest. For x = 8192 (0.25) n is 1 and the result is near 16384 (0.5).
  if (n & 1) acc = (acc >> 16) * 46340 + 0x8000;
  const int64_t r = (acc >> (n / 2)) >> 16;
  return r > 32767 ? 32767 : static_cast<int16_t>(r);
}

int16_t sinQ15(int16_t x) {
  int32_t a = x < 0 ? -int32_t{x} : x;
  if (a > 32767) a = 32767;
  // 32767 stands for half a turn and the sine is symmetric about 16384, so 24576 folds to 8191.
  if (a > 16384) a = 32767 - a;
  const int32_t i = a >> 7;
  int32_t r;
  // Index 128 occurs only at the peak, a = 16384, and is answered directly because interpolation
  // would need the entry after it.
  if (i == 128) {
    r = 32767;
  } else {
    const int32_t s = Tables::sineQuarter[i];
    r = s + (((Tables::sineQuarter[i + 1] - s) * (a & 127)) >> 7);
  }
  return static_cast<int16_t>(x < 0 ? -r : r);
}

int16_t cosQ15(int16_t x) {
  int32_t a = x < 0 ? -int32_t{x} : x;
  if (a > 32767) a = 32767;
  bool negate = false;
  if (a > 16384) {
    // Beyond a quarter turn the cosine mirrors with its sign flipped: 24576 is looked up at 8191
    // and negated.
    a = 32767 - a;
    negate = true;
  }
  const int32_t i = a >> 7;
  int32_t r;
  if (i == 128) {
    r = 0;
  } else {
    const int32_t c = Tables::cosineQuarter[i];
    r = c + (((Tables::cosineQuarter[i + 1] - c) * (a & 127)) >> 7);
  }
  return static_cast<int16_t>(negate ? -r : r);
}

}  // namespace melpe
