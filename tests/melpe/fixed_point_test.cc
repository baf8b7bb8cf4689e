/*
 * Pins the fixed-point scalar functions, vector kernels and lookup tables to exact values at their
 * edges and to the real functions in between. Edge cases sit in a table of named calls that one
 * loop runs, while the sweeps step through the argument range and compare with the C++ math
 * library within a tolerance. The expected values also document the number formats, such as 32768
 * standing for pi in the sine and cosine arguments.
 */
#include "melpe/fixed_point.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "melpe/tables.h"
#include "melpe/vector_ops.h"

namespace melpe {
namespace {

// One named call with its expected result. Every result is widened to int32_t so that 16-bit and
// 32-bit kernels share one table.
struct ScalarCase {
  const char* name;
  std::function<int32_t()> call;
  int32_t expected;
  int32_t tolerance;
};

TEST(MelpeFixedPoint, ScalarKernelsGiveTheirDefiningValues) {
  // Quotients and fractions are in Q15: 1/2 gives 16384, while 5/5 would be 32768 and is held at
  // 32767. The second argument of log10Short is the number of fraction bits of the first, so
  // (32767, 15) means just under 1 and gives -1. For pow10Short it is the format of the result:
  // 10^0 in Q12 is 4096, and 20480 / 4096 = 5 asks for 100000, which saturates.
  const ScalarCase cases[] = {
      {"fractionDivide(5,5)", [] { return fractionDivide(5, 5); }, 32767, 0},
      {"fractionDivide(6,5)", [] { return fractionDivide(6, 5); }, 0, 0},
      {"fractionDivide(-1,5)", [] { return fractionDivide(-1, 5); }, 0, 0},
      {"fractionDivide(1,2)", [] { return fractionDivide(1, 2); }, 16384, 0},
      {"normShift32(1)", [] { return normShift32(1); }, 30, 0},
      {"normShift32(-1)", [] { return normShift32(-1); }, 31, 0},
      {"normShift32(0)", [] { return normShift32(0); }, 0, 0},
      {"normShift16(1)", [] { return normShift16(1); }, 14, 0},
      {"log10Short(0,0)", [] { return log10Short(0, 0); }, -32767, 0},
      {"log10Short(0,15)", [] { return log10Short(0, 15); }, -32767, 0},
      {"log10Long(0,0)", [] { return log10Long(0, 0); }, -32767, 0},
      {"log10Long(0,20)", [] { return log10Long(0, 20); }, -32767, 0},
      {"log10Short(100,0)", [] { return log10Short(100, 0); }, 8091, 0},
      {"log10Short(32767,15)", [] { return log10Short(32767, 15); }, -1, 0},
      {"pow10Short(0,12)", [] { return pow10Short(0, 12); }, 4096, 0},
      {"pow10Short(-16385,12)", [] { return pow10Short(-16385, 12); }, 0, 0},
      {"pow10Short(-32768,0)", [] { return pow10Short(-32768, 0); }, 0, 0},
      {"pow10Short(20480,0)", [] { return pow10Short(20480, 0); }, 32767, 0},
      {"pow10Short(32767,15)", [] { return pow10Short(32767, 15); }, 32767, 0},
      {"sqrtSeries(16384)", [] { return sqrtSeries(16384); }, 23170, 40},
      {"sqrtSeries(0)", [] { return sqrtSeries(0); }, 0, 0},
      {"sqrtShort(0,0)", [] { return sqrtShort(0, 0); }, 0, 0},
      {"sqrtLong(0,0)", [] { return sqrtLong(0, 0); }, 0, 0},
      {"cosQ15(16384)", [] { return cosQ15(16384); }, 0, 0},
      {"cosQ15(0)", [] { return cosQ15(0); }, 32767, 0},
      {"cosQ15(-32768)", [] { return cosQ15(-32768); }, -32767, 0},
      {"sinQ15(16384)", [] { return sinQ15(16384); }, 32767, 0},
      {"sinQ15(-16384)", [] { return sinQ15(-16384); }, -32767, 0},
      {"sinQ15(-32768)", [] { return sinQ15(-32768); }, 0, 0},
      {"longDivide(-3,6,0)", [] { return longDivide(-3, 6, 0); }, -16384, 0},
      {"longDivide(1<<20,1<<21,0)", [] { return longDivide(1 << 20, 1 << 21, 0); }, 16384, 0},
      {"relativeDifference(100,50)", [] { return relativeDifference(100, 50); }, 16384, 0},
      {"interpolateQ15(0,1000,16384)", [] { return interpolateQ15(0, 1000, 16384); }, 500, 0},
      {"median3", [] {
         const int16_t v[3] = {7, -3, 5};
         return median3(v);
       },
       5, 0},
      {"vecEnergy(-32768 x2, 0)", [] {
         // The two squares add up to 2^31, one more than int32_t can hold; the expected result is
         // just under half of that.
         const int16_t v[2] = {-32768, -32768};
         return vecEnergy(v, 2, 0);
       },
       (1 << 30) - 1, 0},
      {"vecEnergy(-32768 x2, 1)", [] {
         // With shift 1 the result is exactly twice the one for shift 0, hence an even number and
         // not 0x7FFFFFFF.
         const int16_t v[2] = {-32768, -32768};
         return vecEnergy(v, 2, 1);
       },
       0x7FFFFFFE, 0},
      {"vecInnerSat saturates", [] {
         // The plain sum of products, 2147352578, would still fit in int32_t, so 0x7FFFFFFE can
         // only come from saturation.
         const int16_t v[2] = {32767, 32767};
         return vecInnerSat(v, v, 2);
       },
       0x7FFFFFFE, 0},
      {"vecSumAbs counts -32768 as 32767", [] {
         const int16_t v[2] = {-32768, 1};
         return vecSumAbs(v, 2);
       },
       32768, 0},
      {"vecMaxAbs(-32768)", [] {
         // Unlike vecSumAbs, this keeps the full magnitude 32768, which a caller cannot store in
         // an int16_t.
         const int16_t v[1] = {-32768};
         return vecMaxAbs(v, 1);
       },
       32768, 0},
      {"vecEnergy n=0", [] { return vecEnergy(nullptr, 0, 1); }, 0, 0},
  };
  // A tolerance of 0 makes this an exact comparison, since double holds every int32_t value.
  for (const ScalarCase& c : cases) EXPECT_NEAR(c.call(), c.expected, c.tolerance) << c.name;
}

TEST(MelpeFixedPoint, LogarithmAndPowerTrackTheRealFunctions) {
  // Linear interpolation between log10 k and log10 k+1 is off by up to
  // 0.026 decades for the smallest k.
  for (int x = 1; x < 32767; x += 97) {
    // The short form returns Q12 and the long form Q11, so the same 0.026 decades allow about 107
    // and 53 units. Log10 of the largest int32_t is 9.33, which fits int16_t in Q11 but not in
    // Q12.
    EXPECT_NEAR(log10Short(static_cast<int16_t>(x), 0), 4096.0 * std::log10(x), 110) << x;
    EXPECT_NEAR(log10Long(x * 1000, 0), 2048.0 * std::log10(x * 1000.0), 56) << x;
  }
  for (int x = -16000; x < 16000; x += 311) {
    const double expected = std::pow(10.0, x / 4096.0) * 4096.0;
    // Results beyond int16_t are left out, as the function saturates there; this happens from an
    // exponent of about 0.9 upwards.
    if (expected < 32767) {
      EXPECT_NEAR(pow10Short(static_cast<int16_t>(x), 12), expected, expected * 0.01 + 2) << x;
    }
  }
  for (int x = 1; x < 32767; x += 331) {
    EXPECT_NEAR(sqrtSeries(static_cast<int16_t>(x)), std::sqrt(x / 32768.0) * 32768.0, 60) << x;
    EXPECT_NEAR(sqrtShort(static_cast<int16_t>(x), 15), std::sqrt(x / 32768.0) * 32768.0, 400) << x;
  }
}

TEST(MelpeFixedPoint, SineAndCosineFollowTheCircle) {
  // The loop variable has to be wider than int16_t, or x <= 32767 would hold for every value.
  for (int x = -32768; x <= 32767; x += 123) {
    const double angle = x / 32768.0 * M_PI;
    EXPECT_NEAR(sinQ15(static_cast<int16_t>(x)), 32768.0 * std::sin(angle), 8) << x;
    EXPECT_NEAR(cosQ15(static_cast<int16_t>(x)), 32768.0 * std::cos(angle), 8) << x;
    // Cosine is even, but 32768 does not fit in int16_t, so the lowest argument is paired with
    // 32767 instead.
    EXPECT_EQ(cosQ15(static_cast<int16_t>(x)), cosQ15(static_cast<int16_t>(x == -32768 ? 32767 : -x))) << x;
  }
}

TEST(MelpeFixedPoint, VecShiftCopyCoversEveryShiftRange) {
  // Negative shifts go left and saturate: -1000 with shift -2 gives -4000, while -32768 stays put.
  // Positive ones go right and round down, so -1000 ends at -1 and not 0, also for shifts of 16 or
  // more.
  const int16_t src[4] = {0, 1000, -1000, -32768};
  struct Case {
    int shift;
    int16_t expected[4];
  } cases[] = {{-15, {0, 32767, -32768, -32768}}, {-20, {0, 32767, -32768, -32768}},
               {-2, {0, 4000, -4000, -32768}},    {3, {0, 125, -125, -4096}},
               {15, {0, 0, -1, -1}},              {20, {0, 0, -1, -1}}};
  for (const Case& c : cases) {
    int16_t dst[4];
    vecShiftCopy(dst, src, c.shift, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(dst[i], c.expected[i]) << "shift " << c.shift << " word " << i;
  }
}

// Entry i of log10 is log10(i + 1) in Q13, and entry i of pow10Mantissa is 10^(i/256) in Q11, so
// index 256 holds 10 x 2048. The twiddles are cosine and sine pairs in steps of pi/256. The bit
// reversal table lists index pairs: 3 is 00000011, which reversed is 192.
TEST(MelpeFixedPoint, FormulaTablesStartWithTheirDefiningValues) {
  struct Case {
    const char* name;
    const int16_t* table;
    std::initializer_list<int16_t> head;
  } cases[] = {
      {"log10", Tables::log10, {0, 2466, 3908, 4932}},
      {"pow10", Tables::pow10Mantissa, {2048, 2066, 2085}},
      {"sine", Tables::sineQuarter, {0, 402, 804}},
      {"cosine", Tables::cosineQuarter, {32767, 32766, 32758}},
      {"twiddle", Tables::fftTwiddle, {32767, 0, 32766, 402, 32758, 804}},
      {"bit reversal", Tables::fftBitReversal, {1, 128, 2, 64, 3, 192, 4, 32}},
      {"hamming", Tables::hamming200, {2621}},
  };
  for (const Case& c : cases) {
    int i = 0;
    for (int16_t v : c.head) EXPECT_EQ(c.table[i++], v) << c.name << " entry " << i - 1;
  }
  EXPECT_EQ(Tables::log10[255], 19728);
  EXPECT_EQ(Tables::pow10Mantissa[256], 20480);
  EXPECT_EQ(Tables::sineQuarter[128], 32767);
  EXPECT_EQ(Tables::cosineQuarter[128], 0);
  EXPECT_EQ(Tables::hamming200[199], 2621);
  EXPECT_EQ(Tables::hamming200[99], 32766);
}

}  // namespace
}  // namespace melpe
