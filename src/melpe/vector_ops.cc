/*
 * Supplies the element-by-element loops on 16-bit vectors that the rest of the codec builds on.
 * Elements are widened to 32 bits before arithmetic, and each function then saturates, shifts or
 * wraps in its own way, so they are not interchangeable. A length of zero or less writes no
 * elements, and the sums and maxima are then zero.
 */
#include "melpe/vector_ops.h"

#include "melpe/fixed_point.h"

namespace melpe {

// Copies upwards, so overlapping ranges work only when dst does not lie above src.
void vecCopy(int16_t* dst, const int16_t* src, int n) {
  for (int i = 0; i < n; ++i) dst[i] = src[i];
}

void vecCopyLong(int32_t* dst, const int32_t* src, int n) {
  for (int i = 0; i < n; ++i) dst[i] = src[i];
}

void vecZero(int16_t* v, int n) {
  for (int i = 0; i < n; ++i) v[i] = 0;
}

int16_t vecFill(int16_t* v, int16_t value, int n) {
  for (int i = 0; i < n; ++i) v[i] = value;
  // Returns zero when nothing was written.
  return n > 0 ? value : 0;
}

void vecAddSat(int16_t* a, const int16_t* b, int n) {
  for (int i = 0; i < n; ++i) a[i] = saturate16(int32_t{a[i]} + b[i]);
}

void vecSubSat(int16_t* dst, const int16_t* a, const int16_t* b, int n) {
  for (int i = 0; i < n; ++i) dst[i] = saturate16(int32_t{a[i]} - b[i]);
}

void vecMultiply(const int16_t* a, const int16_t* b, int16_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>((int32_t{a[i]} * b[i]) >> 15);
}

void vecScale(int16_t* v, int16_t s, int n) {
  for (int i = 0; i < n; ++i) v[i] = static_cast<int16_t>((int32_t{v[i]} * s) >> 15);
}

void vecScaleQ13(int16_t* v, int16_t s, int n) {
  for (int i = 0; i < n; ++i) {
    const int32_t p = int32_t{v[i]} * s;
    // The limits are tested before the shift: 30000 times 12288 (1.5) passes 2^28 and gives 32767.
    v[i] = p >= (1 << 28) ? 32767 : (p < -(1 << 28) ? -32768 : static_cast<int16_t>(p >> 13));
  }
}

// A positive shift moves right, a negative one left with saturation. From 15 places on, a right
// shift leaves 0 or -1, and a left shift drives each nonzero sample to its limit, so larger counts
// need no real shift.
void vecShiftCopy(int16_t* dst, const int16_t* src, int shift, int n) {
  for (int i = 0; i < n; ++i) {
    const int16_t x = src[i];
    if (shift >= 15)
      dst[i] = static_cast<int16_t>(x >> 15);
    else if (shift >= 0)
      dst[i] = static_cast<int16_t>(x >> shift);
    else if (shift > -15)
      dst[i] = saturate16(shiftLeft(x, -shift));
    else
      dst[i] = x > 0 ? 32767 : (x < 0 ? -32768 : 0);
  }
}

void vecShiftLeftSat(int16_t* dst, const int16_t* src, int s, int n) {
  if (s < 0) {
    vecShiftRight(dst, src, -s, n);
    return;
  }
  // Sixteen places already saturate each nonzero sample and still fit 32 bits.
  const int capped = s > 16 ? 16 : s;
  for (int i = 0; i < n; ++i) dst[i] = saturate16(shiftLeft(src[i], capped));
}

void vecShiftRight(int16_t* dst, const int16_t* src, int s, int n) {
  // Fifteen places leave just the sign, and a negative count copies unchanged.
  const int capped = s > 15 ? 15 : (s < 0 ? 0 : s);
  for (int i = 0; i < n; ++i) dst[i] = static_cast<int16_t>(src[i] >> capped);
}

void vecHalve(int16_t* v, int n) {
  for (int i = 0; i < n; ++i) v[i] = static_cast<int16_t>(v[i] >> 1);
}

void vecQuarter(int16_t* v, int n) {
  for (int i = 0; i < n; ++i) v[i] = static_cast<int16_t>(v[i] >> 2);
}

int32_t vecEnergy(const int16_t* v, int n, int shift) {
  if (n <= 0) return 0;
  uint32_t s = 0;
  for (int i = 0; i < n; ++i) s += static_cast<uint32_t>(int32_t{v[i]} * v[i]);
  const int32_t limit = (1 << 30) - 1;
  int32_t r = static_cast<int32_t>(s);
  // Sums from 2^30 up to 2^32 - 1 return the limit, as those with the top bit set read as
  // negative. The limit leaves room for the optional doubling.
  if (r > limit || r < 0) r = limit;
  return shift == 1 ? r * 2 : r;
}

int64_t vecEnergyLong(const int16_t* v, int n) {
  int64_t s = 0;
  for (int i = 0; i < n; ++i) s += int32_t{v[i]} * v[i];
  return s;
}

int32_t vecInner(const int16_t* a, const int16_t* b, int n) {
  // Unsigned arithmetic lets partial sums wrap without undefined behaviour, and the result is
  // exact whenever the full sum fits 32 bits.
  uint32_t s = 0;
  for (int i = 0; i < n; ++i) s += static_cast<uint32_t>(int32_t{a[i]} * b[i]);
  return static_cast<int32_t>(s);
}

int64_t vecInnerLong(const int16_t* a, const int16_t* b, int n) {
  int64_t s = 0;
  for (int i = 0; i < n; ++i) s += int32_t{a[i]} * b[i];
  return s;
}

int32_t vecInnerSat(const int16_t* a, const int16_t* b, int n) {
  const int32_t s = vecInner(a, b, n);
  // The cap equals twice 2^30 - 1, the largest sum that can be doubled. On the negative side -2^30
  // still doubles exactly.
  if (s >= (1 << 30)) return 0x7FFFFFFE;
  if (s < -(1 << 30)) return INT32_MIN;
  return s * 2;
}

int32_t vecMaxAbs(const int16_t* v, int n) {
  int32_t m = 0;
  for (int i = 0; i < n; ++i) {
    // Widened before the sign change, so -32768 yields 32768 and the result needs more than 16
    // bits.
    const int32_t a = v[i] < 0 ? -int32_t{v[i]} : v[i];
    if (a > m) m = a;
  }
  return m;
}

int32_t vecSumAbs(const int16_t* v, int n) {
  // The 64-bit sum is saturated once at the end, not at each step.
  int64_t s = 0;
  for (int i = 0; i < n; ++i) s += abs16Sat(v[i]);
  return saturate32(s);
}

// Gathers both results in one pass; a sample of -32768 counts as 32768 in each.
int32_t vecMaxSumAbs(const int16_t* v, int32_t* sum, int n) {
  int64_t s = 0;
  int32_t m = 0;
  for (int i = 0; i < n; ++i) {
    const int32_t a = v[i] < 0 ? -int32_t{v[i]} : v[i];
    s += a;
    if (a > m) m = a;
  }
  *sum = saturate32(s);
  return m;
}

}  // namespace melpe
