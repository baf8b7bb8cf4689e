/*
 * Feeds harsh synthetic speech through the analysis and checks that the frame parameters stay
 * within their limits. Each signal is a function of the sample index, and the test parameter
 * selects one by its position in the table. The analysis state is carried from call to call over
 * the whole signal, so trouble that builds up slowly also shows. Each rate starts from a newly
 * initialised state. A second test checks that unsupported rates are rejected.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "melpe/analysis_state.h"
#include "melpe/frame_analysis.h"

namespace melpe {
namespace {

// The name goes into the failure message, and sample gives the value at index t.
struct Signal {
  const char* name;
  std::function<int16_t(int)> sample;
};

const Signal kSignals[] = {
      {"full-scale square", [](int t) { return static_cast<int16_t>((t / 40) % 2 ? 32767 : -32768); }},
      {"alternating", [](int t) { return static_cast<int16_t>(t % 2 ? 32767 : -32767); }},
      {"top rail", [](int) { return int16_t{32767}; }},
      {"bottom rail", [](int) { return int16_t{-32768}; }},
      {"clipped voice", [](int t) {
         // Twelve harmonics with a slowly wandering period are amplified far past full scale. The
         // clamp has to come before the cast, because converting an out-of-range double to int16_t
         // is undefined.
         double v = 0;
         for (int h = 1; h <= 12; ++h) v += std::sin(2 * M_PI * h * t / (57.0 + 20 * std::sin(t / 3000.0))) / h;
         return static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, 40000 * v)));
       }},
};

class MelpeBadInput : public testing::TestWithParam<int> {};

// Ten seconds of hostile input at every rate: the analysis must stay inside
// its ranges (and, under the sanitizers, free of undefined behaviour).
TEST_P(MelpeBadInput, HostileSignalKeepsParametersInRange) {
  constexpr int kSamples = 8000 * 10;
  {
    const Signal& s = kSignals[GetParam()];
    std::vector<int16_t> input(kSamples);
    for (int t = 0; t < kSamples; ++t) input[t] = s.sample(t);
    for (int rate : {kRate2400, kRate1200, kRate600}) {
      auto state = std::make_unique<MelpeAnalysisState>();
      melpeAnalysisInit(*state);
      MelpeFrameParameters frames[4];
      int16_t lpc[4][10];
      // One call consumes 180 samples for each frame it produces. The arrays above hold four
      // frames, so framesPerCall() must not exceed four.
      const int perCall = 180 * framesPerCall(rate);
      for (int at = 0; at + perCall <= kSamples; at += perCall) {
        ASSERT_TRUE(melpeAnalyzeCall(*state, input.data() + at, rate, frames, lpc));
        for (int j = 0; j < framesPerCall(rate); ++j) {
          const MelpeFrameParameters& f = frames[j];
          ASSERT_GE(f.pitch, 2560) << s.name << " at " << rate;
          ASSERT_LE(f.pitch, 20480) << s.name << " at " << rate;
          ASSERT_GE(f.gain[0], 0) << s.name << " at " << rate;
          ASSERT_GE(f.gain[1], 0) << s.name << " at " << rate;
          // Neighbouring line frequencies must be at least 409 units apart, which also keeps them
          // in rising order. This is checked at the two lower rates and not at 2400.
          for (int k = 1; k < 10 && rate != kRate2400; ++k) ASSERT_GE(f.lsf[k] - f.lsf[k - 1], 409) << s.name;
        }
      }
    }
  }
}

// The range leaves out its end, giving indices 0 to 4 for the five signals. A signal added to the
// table needs a larger end here, or it is not run.
INSTANTIATE_TEST_SUITE_P(Signals, MelpeBadInput, testing::Range(0, 5));

TEST(MelpeBadInputRate, UnsupportedRateDoesNothing) {
  auto state = std::make_unique<MelpeAnalysisState>();
  melpeAnalysisInit(*state);
  std::vector<int16_t> input(720, 1000);
  MelpeFrameParameters frames[4];
  int16_t lpc[4][10];
  for (int rate : {0, 4800, -2400}) EXPECT_FALSE(melpeAnalyzeCall(*state, input.data(), rate, frames, lpc));
}

}  // namespace
}  // namespace melpe
