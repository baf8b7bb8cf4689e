#include "melpe/synthesis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "melpe/synthesis_kernels.h"
#include "melpe/synthesis_post_filter.h"

namespace melpe {
namespace {

// A voiced frame at the given pitch (Q7) and level (Q8 dB): a vowel-like
// spectrum, all five bands voiced, flat Fourier magnitudes (before the
// decoder's de-weighting).
MelpeFrameParameters voicedFrame(int16_t pitch, int16_t gain, int16_t jitter = 0) {
  static const int16_t kLsf[10] = {2300, 4600, 7900, 10500, 13800, 16600, 19600, 22600, 25600, 28600};
  MelpeFrameParameters f{};
  f.pitch = pitch;
  for (int i = 0; i < 10; ++i) {
    f.lsf[i] = kLsf[i];
    f.fsMag[i] = 8192;
  }
  f.gain[0] = f.gain[1] = gain;
  f.jitter = jitter;
  for (int16_t& b : f.bpvc) b = 16384;
  f.uvFlag = 0;
  return f;
}

std::unique_ptr<MelpeSynthesisState> freshState() {
  auto state = std::make_unique<MelpeSynthesisState>();
  melpeSynthesisInit(*state);
  return state;
}

// The driver's part: held samples first, then the frame.
void synthesize(MelpeSynthesisState& state, MelpeFrameParameters frame, int16_t out[180], int32_t bypass = 0) {
  for (int i = 0; i < state.holdCount; ++i) out[i] = state.hold[i];
  melpeSynthesizeFrame(state, frame, out, bypass, 2400);
}

TEST(MelpeSynthesisKernels, PeriodLengthStaysInRange) {
  struct Case {
    int16_t pitch, jitter;
  };
  const Case cases[] = {{2560, 0},     {2560, 8192},  {2560, 32767}, {20480, 0},  {20480, 8192},
                        {20480, 32767}, {32767, 32767}, {0, 32767},    {-32768, 0}, {10240, 32767}};
  for (const Case& c : cases) {
    for (int16_t r : {int16_t{0}, int16_t{1}, int16_t{16384}, int16_t{32767}}) {
      const int length = melpePeriodLength(c.pitch, c.jitter, r);
      EXPECT_GE(length, 20) << c.pitch << " " << c.jitter << " " << r;
      EXPECT_LE(length, 160) << c.pitch << " " << c.jitter << " " << r;
    }
  }
  // No jitter: the pitch to the nearest sample, whatever the draw.
  for (int16_t r : {int16_t{0}, int16_t{32767}}) {
    EXPECT_EQ(melpePeriodLength(10240, 0, r), 80);
    EXPECT_EQ(melpePeriodLength(10303, 0, r), 80);
    EXPECT_EQ(melpePeriodLength(10304, 0, r), 81);
  }
  // A quarter of jitter moves the period by up to a quarter either way.
  EXPECT_EQ(melpePeriodLength(10240, 8192, 0), 100);
  EXPECT_EQ(melpePeriodLength(10240, 8192, 32767), 60);
}

TEST(MelpeSynthesisKernels, SmallCases) {
  uint32_t seed = 1;
  EXPECT_EQ(melpeRandom(seed), 16807 >> 16);
  EXPECT_EQ(seed, 16807u);
  EXPECT_EQ(melpeRandom(seed), 282475249 >> 16);

  int16_t bands[5] = {8191, 16384, 0, 0, 0};
  EXPECT_EQ(melpeVoicingCutoff(bands), 0);  // lowest band below one half
  int16_t voiced[5] = {9000, 16000, 16000, 8192, 8193};
  EXPECT_EQ(melpeVoicingCutoff(voiced), 3000 * 8);  // pattern 1101
  EXPECT_EQ(voiced[0], 16384);
  EXPECT_EQ(voiced[3], 0);
  EXPECT_EQ(voiced[4], 16384);
  int16_t allVoiced[5] = {16384, 16384, 16384, 16384, 16384};
  EXPECT_EQ(melpeVoicingCutoff(allVoiced), 4000 * 8);

  EXPECT_EQ(melpeLinearBound(10, 20, 40, 0, 32767), 0);
  EXPECT_EQ(melpeLinearBound(50, 20, 40, 0, 32767), 32767);
  EXPECT_NEAR(melpeLinearBound(5376, 3072, 7680, 0, 32767), 16384, 16);

  // One reflection coefficient of -0.5: the product of (1 - k^2) is 0.75.
  const int16_t a[10] = {-2048, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  int16_t k[10];
  EXPECT_NEAR(melpeLpcToReflection(a, k), 24576, 16);
  EXPECT_EQ(k[0], -16384);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(k[i], 0);

  // An impulse through the dispersion filter gives its coefficients, newest
  // tap first.
  int16_t memory[kDispersionMemory] = {};
  int16_t impulse[70] = {32767};
  melpeDispersionFilter(impulse, memory, 70);
  EXPECT_EQ(impulse[0], -5670);
  EXPECT_EQ(impulse[64], 710);
  EXPECT_EQ(impulse[65], 0);

  // Full-scale samples whose signs match the taps' drive the sum past 32
  // bits: the output saturates instead of wrapping.
  int16_t matched[kDispersionMemory] = {};
  int16_t last[1] = {0};
  for (int j = 0; j < kDispersionMemory; ++j) matched[j] = impulse[64 - j] >= 0 ? 32767 : -32768;
  const bool positive = impulse[0] >= 0;
  last[0] = positive ? 32767 : -32768;
  melpeDispersionFilter(last, matched, 1);
  EXPECT_EQ(last[0], 32767);
}

TEST(MelpeSynthesisKernels, NoiseAttenuation) {
  struct Case {
    int16_t noise, gain;
    int lossMin, lossMax;  // Q8 dB
  };
  const Case cases[] = {
      {4000, 4000, 1536, 1536},   // at the estimate
      {4000, 4768, 1536, 1536},   // 3 dB above it
      {4000, 5500, 100, 1536},    // partly attenuated
      {4000, 15360, 0, 4},        // far above the noise
      {12000, 5888, 1536, 1536},  // a high estimate counts as 20 dB
  };
  for (const Case& c : cases) {
    const int loss = c.gain - melpeNoiseSuppress(c.noise, c.gain);
    EXPECT_GE(loss, c.lossMin) << c.noise << " " << c.gain;
    EXPECT_LE(loss, c.lossMax) << c.noise << " " << c.gain;
  }
  int16_t noise = 5000;
  melpeNoiseEstimate(noise, 20000);  // speech: the estimate creeps up
  EXPECT_GT(noise, 5000);
  EXPECT_LT(noise, 5010);
  noise = 5000;
  melpeNoiseEstimate(noise, 3000);  // quieter: it falls by 0.135 dB
  EXPECT_EQ(noise, 4965);
  noise = 5000;
  melpeNoiseEstimate(noise, 4990);  // slightly quieter: it takes the gain
  EXPECT_EQ(noise, 4990);
  noise = 2565;
  melpeNoiseEstimate(noise, 0);
  EXPECT_EQ(noise, 2560);
}

// A loud period after a quiet one: the ramp from the previous factor passes
// full scale and must clip at the rails, not wrap to the other sign.
TEST(MelpeSynthesisKernels, GainMatchSaturates) {
  int16_t e[40];
  for (int i = 0; i < 40; ++i) e[i] = static_cast<int16_t>(i % 2 == 0 ? 20000 : -20000);
  int16_t previous = 32767;  // 4.0 in Q13
  // Target RMS 20000 (log10 4.301): the new factor is 1.0, the ramp starts
  // near 4.0.
  melpeScaleToGain(e, 17617, 40, previous);
  EXPECT_NEAR(previous, 8192, 40);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(e[i], i % 2 == 0 ? 32767 : -32768) << i;
  for (int i = 7; i < 40; ++i) {
    EXPECT_EQ(e[i] > 0, i % 2 == 0) << i;
    EXPECT_GE(std::abs(e[i]), 19800) << i;
  }
}

TEST(MelpeSynthesisKernels, GainMatchReachesTheTargetLevel) {
  int16_t e[100];
  for (int i = 0; i < 100; ++i) e[i] = static_cast<int16_t>((i % 10) * 300 - 1350);
  int16_t previous = 0;
  // 40 dB: RMS 100.
  melpeScaleToGain(e, static_cast<int16_t>((40 * 256 * 26214) >> 15), 100, previous);
  double sum = 0;
  for (int i = 9; i < 100; ++i) sum += double(e[i]) * e[i];
  EXPECT_NEAR(std::sqrt(sum / 91), 100.0, 3.0);
  EXPECT_LT(std::abs(e[0]), 20);  // starts from the previous factor 0
}

TEST(MelpeSynthesis, FirstFrameSeedsTheNoiseEstimate) {
  auto state = freshState();
  MelpeFrameParameters f = voicedFrame(10240, 11000);
  f.gain[0] = 9000;
  int16_t out[180];
  melpeSynthesizeFrame(*state, f, out, 0, 2400);
  EXPECT_EQ(state->noiseGain, 11000);
  EXPECT_EQ(f.gain[0], 9000);
  EXPECT_EQ(f.gain[1], 11000);
  EXPECT_EQ(state->previous.gain[1], 11000);

  // The next frame at the same level is within 3 dB of a 20 dB-capped
  // estimate only when quiet; a quiet one loses the full 6 dB.
  auto quiet = freshState();
  MelpeFrameParameters q = voicedFrame(10240, 4000);
  melpeSynthesizeFrame(*quiet, q, out, 0, 2400);
  MelpeFrameParameters q2 = voicedFrame(10240, 4100);
  melpeSynthesizeFrame(*quiet, q2, out, 0, 2400);
  EXPECT_EQ(q2.gain[0], 4100 - 1536);
  EXPECT_EQ(q2.gain[1], 4100 - 1536);
}

TEST(MelpeSynthesis, ErasedFrameKeepsItsGains) {
  auto state = freshState();
  int16_t out[180];
  MelpeFrameParameters f = voicedFrame(10240, 4000);
  synthesize(*state, f, out);
  state->erased = 1;
  MelpeFrameParameters repeat = state->previous;
  repeat.gain[0] = repeat.gain[1];
  const int16_t noise = state->noiseGain;
  for (int i = 0; i < state->holdCount; ++i) out[i] = state->hold[i];
  melpeSynthesizeFrame(*state, repeat, out, 0, 2400);
  EXPECT_EQ(repeat.gain[0], 4000);
  EXPECT_EQ(repeat.gain[1], 4000);
  EXPECT_EQ(state->noiseGain, noise);
}

// Pitch 80.0 without jitter: from the second frame on every period is 80
// samples, so the held count follows h -> (h - 180) mod 80.
TEST(MelpeSynthesis, SteadyPitchGivesExactPeriods) {
  auto state = freshState();
  int16_t out[180];
  synthesize(*state, voicedFrame(10240, 12000), out);
  int held = state->holdCount;
  for (int frame = 1; frame < 30; ++frame) {
    synthesize(*state, voicedFrame(10240, 12000), out);
    int expected = held;
    while (expected < 180) expected += 80;
    EXPECT_EQ(state->holdCount, expected - 180) << frame;
    held = state->holdCount;
  }
}

TEST(MelpeSynthesis, ExtremePitchesAndJittersStayBounded) {
  auto state = freshState();
  int16_t out[180];
  const int16_t pitches[] = {2560, 20480, 2560, 32767, 100, 20480, 6400};
  const int16_t jitters[] = {0, 8192, 32767};
  for (int16_t p : pitches) {
    for (int16_t j : jitters) {
      MelpeFrameParameters f = voicedFrame(p, 19712, j);
      f.uvFlag = static_cast<int16_t>(p == 6400);
      synthesize(*state, f, out);
      EXPECT_GE(state->holdCount, 0);
      EXPECT_LE(state->holdCount, 159);
    }
  }
}

// Voiced speech-like input gives a non-silent output whose level follows
// the gain.
TEST(MelpeSynthesis, LevelFollowsTheGain) {
  for (int16_t gainDb : {int16_t{40}, int16_t{60}}) {
    auto state = freshState();
    int16_t out[180];
    double sum = 0;
    int count = 0;
    for (int frame = 0; frame < 20; ++frame) {
      synthesize(*state, voicedFrame(10240, static_cast<int16_t>(gainDb * 256)), out, 1);
      if (frame < 5) continue;
      for (int16_t v : out) sum += double(v) * v;
      count += 180;
    }
    const double db = 10 * std::log10(sum / count);
    EXPECT_NEAR(db, gainDb, 4.0);
  }
}

// The post-filter and output sections run by hand over the bypassed output
// give the normal output exactly.
TEST(MelpeSynthesis, BypassedOutputPlusPostFilterIsTheNormalOutput) {
  auto normal = freshState();
  auto bypassed = freshState();
  MelpePostFilterState post;
  melpePostFilterInit(post);
  const int16_t gains[] = {5000, 12000, 14000, 13000, 6000, 16000, 15000, 4000, 12000, 11000};
  for (int frame = 0; frame < 10; ++frame) {
    MelpeFrameParameters f = voicedFrame(static_cast<int16_t>(6000 + 700 * frame), gains[frame], frame % 3 == 0 ? 8192 : 0);
    f.lsf[3] = static_cast<int16_t>(f.lsf[3] + 300 * frame);
    if (frame == 4) f.uvFlag = 1;
    int16_t a[180];
    int16_t b[180];
    synthesize(*normal, f, a, 0);
    int16_t previousLsf[10];
    for (int i = 0; i < 10; ++i) previousLsf[i] = bypassed->previous.lsf[i];
    synthesize(*bypassed, f, b, 1);
    melpePostFilter(post, b, previousLsf, bypassed->previous.lsf, 2400);
    for (int i = 0; i < 180; ++i) ASSERT_EQ(a[i], b[i]) << frame << " " << i;
  }
}

}  // namespace
}  // namespace melpe
