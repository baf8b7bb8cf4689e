/*
 * Checks the fixed-point filters and FFTs against results worked out by hand or in floating point.
 * The filters work in place on int16_t blocks, and the IIR kernels take one cascade section per
 * call, so a test loops over the sections and keeps a separate state for each. Complex FFT data is
 * interleaved, with the real part of bin k at 2k and its imaginary part at 2k + 1. Noise input
 * comes from a seeded generator, so runs repeat exactly.
 */
#include "melpe/filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "melpe/fft.h"
#include "melpe/tables.h"

namespace melpe {
namespace {

void makeNoise(int16_t* x, int n, uint32_t seed, int amplitude) {
  for (int i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    x[i] = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) % amplitude);
  }
}

// The split run must take all three sections over the first 90 samples before the next 91, because
// each section filters the output of the one before. Both runs have to agree bit for bit, in
// samples and in state words.
TEST(MelpeFilters, IirSectionCarriesItsStateAcrossUnevenCalls) {
  int16_t whole[181], split[181];
  makeNoise(whole, 181, 7, 20000);
  std::memcpy(split, whole, sizeof whole);
  int16_t stateWhole[3][4] = {}, stateSplit[3][4] = {};
  for (int s = 0; s < 3; ++s) iirSection(whole, Tables::bandPass[1][s], stateWhole[s], 181);
  for (int s = 0; s < 3; ++s) iirSection(split, Tables::bandPass[1][s], stateSplit[s], 90);
  for (int s = 0; s < 3; ++s) iirSection(split + 90, Tables::bandPass[1][s], stateSplit[s], 91);
  EXPECT_EQ(0, std::memcmp(whole, split, sizeof whole));
  EXPECT_EQ(0, std::memcmp(stateWhole, stateSplit, sizeof stateWhole));
}

TEST(MelpeFilters, InputHighPassRemovesDcAndKeepsSpeechBand) {
  HighPassSectionState state[3] = {};
  int16_t frame[180];
  int32_t lastDc = 0, lastTone = 0;
  for (int f = 0; f < 40; ++f) {
    for (int i = 0; i < 180; ++i) frame[i] = 10000;
    for (int s = 0; s < 3; ++s) inputHighPassSection(frame, Tables::inputHighPass[s], state[s]);
    // Only the last of 7200 samples counts, once the start-up transient has had time to decay; the
    // limit of 50 is 0.5% of the input level.
    lastDc = frame[179];
  }
  EXPECT_LT(std::abs(lastDc), 50);
  HighPassSectionState toneState[3] = {};
  for (int f = 0; f < 20; ++f) {
    // The phase runs on across frames: 1000 Hz has 8 samples per period, so a frame holds 22.5
    // periods and restarting at each frame would flip the tone.
    for (int i = 0; i < 180; ++i) frame[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 1000 * (f * 180 + i) / 8000.0));
    for (int s = 0; s < 3; ++s) inputHighPassSection(frame, Tables::inputHighPass[s], toneState[s]);
    for (int i = 0; i < 180; ++i) lastTone = std::max<int32_t>(lastTone, frame[i]);
  }
  EXPECT_NEAR(lastTone, 10000, 600);
}

TEST(MelpeFilters, ZeroFilterAppliesThePredictor) {
  int16_t buf[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 200, 300};
  int16_t a[10] = {-4096};  // A(z) = 1 - z^-1: the first difference
  // The ten words before the pointer are the filter memory. The outputs are 200 - 100 and 300 -
  // 200; the second needs the original 200, as the already filtered 100 would give 200.
  melpeZeroFilter(buf + 10, a, 2);
  EXPECT_EQ(buf[10], 100);
  EXPECT_EQ(buf[11], 100);
  EXPECT_EQ(buf[9], 100) << "the memory before the buffer is left alone";
}

TEST(MelpeFft, ZerosGiveZeroBinsAndNoShift) {
  int16_t data[512] = {};
  EXPECT_EQ(fftComplex256(data), 0);
  for (int16_t v : data) EXPECT_EQ(v, 0);
}

TEST(MelpeFft, SmallDataIsNeverShiftedAndMatchesTheTransform) {
  int16_t data[512];
  makeNoise(data, 512, 3, 40);  // the sum of 256 values stays below 8192
  int16_t input[512];
  std::memcpy(input, data, sizeof data);
  // A shift of 0 lets the bins be compared with the plain DFT sum below without rescaling.
  ASSERT_EQ(fftComplex256(data), 0);
  for (int k = 0; k < 256; k += 17) {
    double re = 0, im = 0;
    for (int t = 0; t < 256; ++t) {
      const double a = -2 * M_PI * t * k / 256.0;
      re += input[2 * t] * std::cos(a) - input[2 * t + 1] * std::sin(a);
      im += input[2 * t] * std::sin(a) + input[2 * t + 1] * std::cos(a);
    }
    EXPECT_NEAR(data[2 * k], re, 12) << k;
    EXPECT_NEAR(data[2 * k + 1], im, 12) << k;
  }
}

TEST(MelpeFft, CosineAtBinTenPeaksAtTenAndItsMirror) {
  int16_t data[512];
  for (int t = 0; t < 256; ++t) {
    data[2 * t] = static_cast<int16_t>(20000 * std::cos(2 * M_PI * 10 * t / 256.0));
    data[2 * t + 1] = 0;
  }
  const int s = fftComplex256(data);
  // Unscaled, bin 10 would be 20000 x 128 = 2560000, far beyond int16_t, so a shift has to be
  // reported.
  EXPECT_GT(s, 0);
  int best[2] = {-1, -1};
  int64_t bestPower[2] = {-1, -1};
  for (int k = 0; k < 256; ++k) {
    const int64_t p = int64_t{data[2 * k]} * data[2 * k] + int64_t{data[2 * k + 1]} * data[2 * k + 1];
    if (p > bestPower[0]) {
      best[1] = best[0];
      bestPower[1] = bestPower[0];
      best[0] = k;
      bestPower[0] = p;
    } else if (p > bestPower[1]) {
      best[1] = k;
      bestPower[1] = p;
    }
  }
  // A real cosine has equal power at 10 and 256 - 10, so rounding may decide which of the two
  // ranks first.
  EXPECT_EQ(std::min(best[0], best[1]), 10);
  EXPECT_EQ(std::max(best[0], best[1]), 246);
  // The inverse direction mirrors the bins.
  int16_t inverse[512];
  for (int t = 0; t < 256; ++t) {
    inverse[2 * t] = static_cast<int16_t>(20000 * std::cos(2 * M_PI * 10 * t / 256.0));
    inverse[2 * t + 1] = static_cast<int16_t>(20000 * std::sin(2 * M_PI * 10 * t / 256.0));
  }
  fftComplex(inverse, -1);
  int peak = 0;
  for (int k = 1; k < 256; ++k)
    if (std::abs(inverse[2 * k]) > std::abs(inverse[2 * peak])) peak = k;
  EXPECT_EQ(peak, 246);
}

TEST(MelpeFft, RealTransformFindsATone) {
  int16_t data[512];
  for (int t = 0; t < 512; ++t) data[t] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 37 * t / 512.0));
  fftReal512(data);
  int peak = 0;
  int64_t peakPower = -1;
  for (int k = 0; k < 256; ++k) {
    const int64_t p = int64_t{data[2 * k]} * data[2 * k] + int64_t{data[2 * k + 1]} * data[2 * k + 1];
    if (p > peakPower) {
      peakPower = p;
      peak = k;
    }
  }
  EXPECT_EQ(peak, 37);
  for (int k : {5, 100, 200}) {
    const int64_t p = int64_t{data[2 * k]} * data[2 * k] + int64_t{data[2 * k + 1]} * data[2 * k + 1];
    EXPECT_LT(p * 100, peakPower) << k;
  }
}

}  // namespace
}  // namespace melpe
