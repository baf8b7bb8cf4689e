/*
 * Drives the noise pre-processor with silence, tones, recorded speech and noise, then checks the
 * output's level, delay and sign. Samples go through in frames of 180, and the state carries
 * history from one frame to the next, so each run starts from a newly initialised state. Output
 * sample t answers to input sample t - 76, which is why the comparisons shift the input by 76. The
 * speech and noise tests skip an opening stretch before they measure.
 */
#include "melpe/noise_preprocessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "melpe/heldout_clip.h"

namespace melpe {
namespace {

// Runs whole frames of the input through a fresh pre-processor.
std::vector<int16_t> process(const std::vector<int16_t>& in, int rate = 2400) {
  auto state = std::make_unique<NoisePreprocessorState>();
  noisePreprocessInit(*state);
  // Only whole frames are produced: a clip of 40000 samples gives 222 frames or 39960 samples, so
  // callers must bound their loops by the output's size, not the input's.
  std::vector<int16_t> out(in.size() - in.size() % 180);
  for (size_t at = 0; at + 180 <= in.size(); at += 180) {
    noisePreprocessFrame(*state, in.data() + at, out.data() + at, rate);
  }
  return out;
}

double energy(const std::vector<int16_t>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to; ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

TEST(MelpeNoisePreprocessor, ZerosStayZeros) {
  const std::vector<int16_t> out = process(std::vector<int16_t>(180 * 40, 0));
  for (int16_t v : out) ASSERT_EQ(v, 0);
}

TEST(MelpeNoisePreprocessor, FirstFrameIsDelayedAndAttenuated) {
  std::vector<int16_t> in(180 * 2);
  // The two tones peak at 25000 together, which stays inside 16 bits, so the cast cannot wrap.
  for (size_t t = 0; t < in.size(); ++t) in[t] = static_cast<int16_t>(20000 * std::sin(0.3 * t) + 5000 * std::sin(1.7 * t));
  auto state = std::make_unique<NoisePreprocessorState>();
  noisePreprocessInit(*state);
  int16_t out[180];
  noisePreprocessFrame(*state, in.data(), out, 2400);
  for (int t = 0; t < 76; ++t) EXPECT_NEAR(out[t], 0, 0.005 * 32768) << t;
  for (int t = 76; t < 180; ++t) EXPECT_NEAR(out[t], 0.12 * in[t - 76], 0.005 * 32768) << t;
}

// Speech with 100 ms of digital silence every 0.5 s keeps the noise
// estimate at its floor, so the speech passes unchanged but for the delay.
TEST(MelpeNoisePreprocessor, CleanSpeechPassesDelayed) {
  std::vector<int16_t> clip = readHeldoutClip();
  ASSERT_EQ(clip.size(), 40000u) << MELPE_HELDOUT_CLIP;
  for (size_t t = 0; t < clip.size(); ++t)
    if (t % 4000 < 800) clip[t] = 0;
  const std::vector<int16_t> out = process(clip);
  double signal = 0, error = 0;
  // Starting at 4000 also keeps t - 76 from going below zero.
  for (size_t t = 4000; t < out.size(); ++t) {
    const double want = clip[t - 76];
    signal += want * want;
    error += (out[t] - want) * (out[t] - want);
  }
  // The 1 added to the error keeps the ratio finite when the output matches exactly.
  EXPECT_GE(10 * std::log10(signal / (error + 1)), 25.0);
}

TEST(MelpeNoisePreprocessor, LowersStationaryNoise) {
  for (int rate : {2400, 1200}) {
    SCOPED_TRACE(rate);
    std::vector<int16_t> noise(180 * 150);
    uint32_t seed = 17;
    for (int16_t& v : noise) {
      // Uniform noise at -30 dBFS: rms 1036.
      seed = seed * 1664525u + 1013904223u;
      // The top 16 bits become a value in -32768..32767, scaled to a peak of 1036 * sqrt(3), about
      // 1794; a uniform distribution has an rms of its peak over sqrt(3).
      v = static_cast<int16_t>((static_cast<int32_t>(seed >> 16) - 32768) * 1036.0 * std::sqrt(3.0) / 32768);
    }
    const std::vector<int16_t> out = process(noise, rate);
    const size_t from = 16000;  // after 2 s
    const double drop = 10 * std::log10(energy(noise, from, out.size()) / (energy(out, from, out.size()) + 1));
    EXPECT_GE(drop, 10.0);
  }
}

// Speech driven into both rails comes out following the input's sign (no
// wrap-around anywhere in the block arithmetic).
TEST(MelpeNoisePreprocessor, ClippedSpeechDoesNotWrap) {
  std::vector<int16_t> clip = readHeldoutClip();
  ASSERT_EQ(clip.size(), 40000u) << MELPE_HELDOUT_CLIP;
  for (int16_t& v : clip) v = static_cast<int16_t>(std::max(-32768, std::min(32767, v * 16)));
  const std::vector<int16_t> out = process(clip);
  int loud = 0, agree = 0;
  for (size_t t = 4000; t < out.size(); ++t) {
    if (std::abs(clip[t - 76]) < 30000) continue;
    ++loud;
    agree += (out[t] > 0) == (clip[t - 76] > 0);
  }
  // Without enough samples near the rails the sign check below would prove nothing.
  EXPECT_GT(loud, 1000);
  EXPECT_GT(agree, loud * 95 / 100);
}

}  // namespace
}  // namespace melpe
