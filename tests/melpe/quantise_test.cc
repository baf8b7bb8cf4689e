/*
 * Checks the scalar and vector quantisers for pitch, gains, band voicing, LSFs and Fourier
 * magnitudes. The functions overwrite their inputs with quantised values and report indices
 * separately, so most tests start from a fresh copy and compare both with worked figures. Where a
 * decoder counterpart exists, its result for the same index is compared too. The LSF tests follow
 * the order of coding: target, weights, then the search through four stages.
 */
#include "melpe/quantise.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "melpe/fixed_point.h"
#include "melpe/tables.h"

namespace melpe {
namespace {

TEST(MelpeQuantise, PitchLevels) {
  struct Case {
    int16_t pitch;  // Q7
    int16_t index;
    int16_t logPitch;  // quantised, Q12
  };
  // Levels are spaced evenly in log10 of the lag, in Q12: (9028 - 5329) / 98 is about 37.74 per
  // step. Index 65 gives 5329 + 2453 = 7782, the log of a lag near 80. Rounding down leaves the
  // top level at 9027 instead of 9028.
  const Case cases[] = {{20 * 128, 0, 5329}, {50 * 128, 43, 6951}, {80 * 128, 65, 7782}, {160 * 128, 98, 9027}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pitch);
    int16_t pitch = c.pitch;
    EXPECT_EQ(pitchQuantize2400(pitch), c.index);
    EXPECT_EQ(pitch, pow10Short(c.logPitch, 7));
    // The general quantiser is run with the pitch range to show that it gives the same level as
    // the pitch function. 98 * 256 is the highest index in Q8; 31744 in the tests below is 31 in
    // Q10.
    int16_t logPitch = log10Short(c.pitch, 7);
    int16_t index = -1;
    quantizeUniform(logPitch, index, 5329, 9028, 98, 98 * 256, true, 7);
    EXPECT_EQ(logPitch, c.logPitch);
    int16_t back = 0;
    dequantizeUniform(index, back, 5329, 9028, 98 * 256, 7);
    EXPECT_EQ(back, c.logPitch);
    EXPECT_EQ(pitchDequantize2400(c.index), pitch);
  }
}

TEST(MelpeQuantise, UniformEndsAndInverse) {
  for (const bool precise : {false, true}) {
    SCOPED_TRACE(precise);
    int16_t value = -30000;
    int16_t index = -1;
    // Values outside the range are held at its ends, here 10 dB and 77 dB in Q8, so -30000 gives
    // index 0 and 32767 gives 31.
    quantizeUniform(value, index, 2560, 19712, 31, 31744, precise, 5);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(value, 2560);
    value = 32767;
    quantizeUniform(value, index, 2560, 19712, 31, 31744, precise, 5);
    EXPECT_EQ(index, 31);
    // Every decoded level quantises back to its index (the plain form's
    // truncated step leaves its levels up to 9 below the decoder's).
    for (int16_t i = 0; i <= 31; ++i) {
      int16_t level = 0;
      dequantizeUniform(i, level, 2560, 19712, 31744, 5);
      int16_t again = level;
      int16_t j = -1;
      quantizeUniform(again, j, 2560, 19712, 31, 31744, precise, 5);
      EXPECT_EQ(j, i);
      // The exact step is 17152 / 31, about 553.29. Cut to 553 it falls short by 0.29 per index,
      // which adds up to 9 at index 31.
      EXPECT_NEAR(again, level, precise ? 1 : 9);
    }
  }
}

TEST(MelpeQuantise, SecondGain) {
  struct Case {
    int16_t gain;
    int16_t index;
    int16_t value;
  };
  // The step is 553 from 2560 upwards. 42 dB is 10752, which lies 14.8 steps up and rounds to 15,
  // so the value is 2560 + 15 * 553 = 10855. The top level is 19703, 9 below 77 dB.
  const Case cases[] = {{0, 0, 2560}, {2560, 0, 2560}, {42 * 256, 15, 10855}, {77 * 256, 31, 19703}, {32767, 31, 19703}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    int16_t previous = 0;
    int16_t gain[2] = {c.gain, c.gain};
    int16_t index[2] = {-1, -1};
    gainQuantize(previous, gain, index);
    EXPECT_EQ(index[1], c.index);
    EXPECT_EQ(gain[1], c.value);
    EXPECT_EQ(previous, c.value);
  }
}

TEST(MelpeQuantise, FirstGain) {
  struct Case {
    int16_t first;
    int16_t index;
    int16_t value;
  };
  // Previous second gain 40 dB, this second gain 42 dB (quantised 10855).
  const Case cases[] = {{41 * 256, 0, 10547}, {30 * 256, 1, 8704}, {60 * 256, 7, 12388}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    int16_t previous = 40 * 256;
    int16_t gain[2] = {c.first, 42 * 256};
    int16_t index[2] = {-1, -1};
    gainQuantize(previous, gain, index);
    EXPECT_EQ(index[0], c.index);
    EXPECT_EQ(gain[0], c.value);
    EXPECT_EQ(gain[1], 10855);
    EXPECT_EQ(previous, 10855);
  }
}

TEST(MelpeQuantise, Voicing) {
  struct Case {
    int16_t bpvc[5];
    int16_t index;
    int16_t unvoiced;
    int16_t out[5];
  };
  // The lowest band decides first: at 9830 the frame is unvoiced and the other bands are cleared,
  // at 9831 it is voiced. The other four bands form the index with the second band as its highest
  // bit, so voiced, unvoiced, voiced, voiced is 8 + 2 + 1 = 11. A top band voiced alone above the
  // lowest, as in the first case, is dropped to index 0.
  const Case cases[] = {
      {{11469, 3277, 3277, 3277, 11469}, 0, 0, {16384, 0, 0, 0, 0}},
      {{9830, 16384, 16384, 16384, 16384}, 0, 1, {0, 0, 0, 0, 0}},
      {{9831, 9831, 0, 9831, 9831}, 11, 0, {16384, 16384, 0, 16384, 16384}},
      {{16384, 16384, 16384, 16384, 16384}, 15, 0, {16384, 16384, 16384, 16384, 16384}},
      {{16384, 16384, 0, 0, 0}, 8, 0, {16384, 16384, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    int16_t bpvc[5];
    for (int b = 0; b < 5; ++b) bpvc[b] = c.bpvc[b];
    int16_t index = -1;
    EXPECT_EQ(bpvcQuantize(bpvc, index), c.unvoiced);
    EXPECT_EQ(index, c.index);
    for (int b = 0; b < 5; ++b) EXPECT_EQ(bpvc[b], c.out[b]) << b;
  }
}

TEST(MelpeQuantise, LsfTarget) {
  int16_t weights[10];
  for (int16_t& w : weights) w = 2048;
  int16_t lsf[10];
  int16_t target[10];
  for (int i = 0; i < 10; ++i) lsf[i] = Tables::lsfMean[i];
  EXPECT_EQ(lsfMsvqTarget(lsf, weights, target), 0);
  for (int16_t t : target) EXPECT_EQ(t, 0);
  // 8192 above the mean saturates, just below does not; more than 8192
  // below saturates at the bottom.
  lsf[2] = static_cast<int16_t>(Tables::lsfMean[2] + 8192);
  lsf[3] = static_cast<int16_t>(Tables::lsfMean[3] + 8191);
  lsf[4] = static_cast<int16_t>(Tables::lsfMean[4] - 8193);
  lsf[5] = static_cast<int16_t>(Tables::lsfMean[5] - 8192);
  lsfMsvqTarget(lsf, weights, target);
  // The target is four times the distance from the mean: 8191 gives 32764, 8192 would give 32768
  // and is held at 32767, while -8192 gives exactly -32768.
  EXPECT_EQ(target[2], 32767);
  EXPECT_EQ(target[3], 32764);
  EXPECT_EQ(target[4], -32768);
  EXPECT_EQ(target[5], -32768);
}

TEST(MelpeQuantise, LsfWeightsOfFlatSpectrum) {
  const int16_t lpc[10] = {};
  int16_t lsf[10];
  // With a zero predictor the LSFs lie evenly spaced, 32768 / 11 or about 2979 apart, so the
  // weights should be equal except in the two highest places. Those expect 0.64 and 0.16 of 2048,
  // which are 1311 and 328.
  for (int i = 0; i < 10; ++i) lsf[i] = static_cast<int16_t>(2979 * (i + 1));
  int16_t w[10];
  lsfWeights(w, lsf, lpc);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(w[i], 2048, 41) << i;
  EXPECT_NEAR(w[8], 1311, 30);
  EXPECT_NEAR(w[9], 328, 8);
  // A shaped predictor moves the weights away from the flat case.
  const int16_t peaky[10] = {-6000, 4000, 0, 0, 0, 0, 0, 0, 0, 0};
  int16_t w2[10];
  lsfWeights(w2, lsf, peaky);
  bool differs = false;
  for (int i = 0; i < 10; ++i) differs = differs || std::abs(w2[i] - w[i]) > 100;
  EXPECT_TRUE(differs);
}

// The smallest vector of a stage (the search's refinement steps are small).
int16_t smallestOf(const int16_t* book, int rows) {
  int best = 0;
  int64_t bestNorm = INT64_MAX;
  for (int r = 0; r < rows; ++r) {
    int64_t norm = 0;
    // Ten squares of 16-bit values can pass the 32-bit range, so the sum is kept in 64 bits.
    for (int i = 0; i < 10; ++i) norm += int64_t{book[10 * r + i]} * book[10 * r + i];
    if (norm < bestNorm) {
      bestNorm = norm;
      best = r;
    }
  }
  return static_cast<int16_t>(best);
}

// LSFs built from a path of the trained stages are coded about as well as
// that path codes them, and both reconstructions agree.
TEST(MelpeQuantise, MsvqFindsACodebookPath) {
  int16_t weights[10];
  for (int i = 0; i < 10; ++i) weights[i] = static_cast<int16_t>(1500 + 100 * i);
  const int16_t s2 = smallestOf(Tables::lsfStage2, 64), s3 = smallestOf(Tables::lsfStage3, 64),
                s4 = smallestOf(Tables::lsfStage4, 64);
  // The first stage has 128 rows, so 127 tests its last one; the later stages have 64 each.
  for (const int16_t first : {int16_t{3}, int16_t{50}, int16_t{127}}) {
    const int16_t path[4] = {first, s2, s3, s4};
    int16_t lsf[10];
    lsfMsvqReconstructEncoder(path, lsf);
    int16_t decoded[10];
    lsfMsvqDecode(path, decoded);
    // Four truncations against one: the two sides differ by at most 3.
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(decoded[i], lsf[i], 3);
    int16_t out[10];
    int16_t index[4];
    // The search may pick a different path that codes the LSFs equally well, so the test bounds
    // the error and the index ranges and does not ask for the same indices.
    EXPECT_LE(lsfMsvqEncode(lsf, weights, out, index), 2) << first;
    EXPECT_LT(index[0], 128);
    for (int s = 1; s < 4; ++s) EXPECT_LT(index[s], 64);
    for (int s = 0; s < 4; ++s) EXPECT_GE(index[s], 0);
  }
}

TEST(MelpeQuantise, MsvqSurvivesExtremeInput) {
  int16_t weights[10];
  for (int16_t& w : weights) w = 32767;
  int16_t lsf[10];
  for (int16_t& v : lsf) v = 32767;
  int16_t out[10];
  int16_t index[4];
  // A negative result would show that the error sum had overflowed under the largest weights.
  EXPECT_GE(lsfMsvqEncode(lsf, weights, out, index), 0);
  for (int16_t& v : lsf) v = 0;
  EXPECT_GE(lsfMsvqEncode(lsf, weights, out, index), 0);
}

TEST(MelpeQuantise, FourierSearch) {
  for (const int v : {0, 1, 200, 255}) {
    int16_t weighted[10];
    for (int i = 0; i < 10; ++i) weighted[i] = Tables::fourierBook[10 * v + i];
    int16_t out[10];
    int16_t index = -1;
    // A row of the book used as input must be found with no error at all.
    const int32_t error = fourierVq(weighted, out, index);
    EXPECT_EQ(error, 0);
    // Equal vectors, if any, resolve to the first.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Tables::fourierBook[10 * index + i], weighted[i]);
    EXPECT_LE(index, v);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], weighted[i]);
  }
}

}  // namespace
}  // namespace melpe
