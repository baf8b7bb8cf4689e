#pragma once

// Scalar fixed-point operations of the speech coder: saturation, shifts,
// normalisation, fractional division and the transcendental functions.
// Qn means an integer whose value is divided by 2^n. All functions are pure.

#include <cstdint>

namespace melpe {

// Right shifts of negative values are arithmetic (rounding towards minus
// infinity); the coder's truncations depend on it.
static_assert((-1 >> 1) == -1 && (int64_t{-3} >> 1) == -2, "arithmetic right shift expected");

inline int16_t saturate16(int64_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

inline int32_t saturate32(int64_t v) {
  return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v));
}

// Left shift of a signed value, well defined for negative values (a plain
// << of a negative value is undefined in C++17). Shifts of 63 or more are
// the caller's error; the result wraps like the hardware shift.
inline int64_t shiftLeft(int64_t v, int s) {
  return static_cast<int64_t>(static_cast<uint64_t>(v) << s);
}

// Shift right by s, or left by -s when s is negative.
inline int64_t shiftSigned(int64_t v, int s) { return s >= 0 ? (v >> (s > 63 ? 63 : s)) : shiftLeft(v, -s); }

inline int16_t abs16Sat(int16_t v) { return v == -32768 ? 32767 : static_cast<int16_t>(v < 0 ? -v : v); }

// floor(sqrt(v)).
uint32_t integerSqrt(uint64_t v);

// r / sqrt(e1 * e2) in Qq (q = 14 or 15, capped at 1.0 or 32767); 0 for a
// non-positive r or energy.
int16_t normalisedCorrelation(int64_t r, int64_t e1, int64_t e2, int q);

int16_t fractionDivide(int16_t num, int16_t den);
int16_t normShift32(int32_t x);
int16_t normShift16(int16_t x);
int16_t longDivide(int32_t num, int32_t den, int16_t numShift);
int16_t interpolateQ15(int16_t a, int16_t b, int16_t w);
int16_t median3(const int16_t v[3]);
int16_t relativeDifference(int16_t a, int16_t b);

int16_t log10Short(int16_t x, int16_t q);
int16_t log10Long(int32_t x, int16_t q);
int16_t pow10Short(int16_t x, int16_t q);
int16_t powLong(int32_t x, int16_t power, int16_t qIn, int16_t qOut);
int16_t sqrtLong(int32_t x, int16_t q);
int16_t sqrtShort(int16_t x, int16_t q);
int16_t sqrtSeries(int16_t x);
int16_t sinQ15(int16_t x);
int16_t cosQ15(int16_t x);

}  // namespace melpe
