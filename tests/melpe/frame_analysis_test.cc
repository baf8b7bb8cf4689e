/*
 * Runs the speech analysis on synthetic signals whose pitch, voicing, gain and spectrum are known
 * beforehand, first through whole calls at each rate and then one building block at a time. The
 * signals are a harmonic wave of period 80, resonant noise and silence. Whole-call tests go
 * through the Analysis fixture, which owns the state and keeps the results of the last call only.
 * The half-frame tests call the steps directly: the candidate search fills a record, which
 * classification then reads and completes. Pitch values are in Q7, so 80 samples read as 10240.
 */
#include "melpe/frame_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "melpe/analysis_state.h"
#include "melpe/half_frame_analysis.h"
#include "melpe/lpc.h"
#include "melpe/pitch_analysis.h"

namespace melpe {
namespace {

constexpr int kRates[] = {kRate2400, kRate1200, kRate600};

// A periodic wave of period 80 samples (100 Hz): twenty harmonics falling
// off like a glottal source.
std::vector<int16_t> periodic(int samples) {
  std::vector<int16_t> x(samples);
  for (int t = 0; t < samples; ++t) {
    double v = 0;
    for (int h = 1; h <= 20; ++h) v += std::sin(2 * M_PI * h * t / 80.0 + 0.3 * h) / h;
    // The amplitudes 1/h for h up to 20 sum to about 3.6, so the wave stays below 14400 and the
    // cast cannot overflow.
    x[t] = static_cast<int16_t>(4000 * v);
  }
  return x;
}

// Noise through a low resonance y = e + a1 y[-1] + a2 y[-2]; a sharp one
// pushes LSF pairs together.
std::vector<int16_t> resonance(int samples, double a1 = 1.97, double a2 = -0.985) {
  // With the default coefficients the poles have radius 0.992, which gives a peak near 156 Hz only
  // about 19 Hz wide. The fixed seed makes each call return the same signal.
  std::vector<int16_t> x(samples);
  double y1 = 0, y2 = 0;
  uint32_t seed = 5;
  for (int16_t& v : x) {
    seed = seed * 1664525u + 1013904223u;
    const double e = (static_cast<int32_t>(seed >> 16) - 32768) / 32.0;
    const double y = e + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    // Only the output is clamped, as converting an out-of-range double to int16_t is undefined.
    // The filter memory keeps the unclamped value, so the recursion stays linear.
    v = static_cast<int16_t>(std::max(-32000.0, std::min(32000.0, y / 8)));
  }
  return x;
}

// The state is initialised on construction and then carried over from call to call, so each test
// case needs a fresh Analysis. The arrays have room for four frames per call, and run overwrites
// them each time.
struct Analysis {
  std::unique_ptr<MelpeAnalysisState> state = std::make_unique<MelpeAnalysisState>();
  MelpeFrameParameters frames[4];
  int16_t lpc[4][10];
  Analysis() { melpeAnalysisInit(*state); }
  // Runs whole calls over the input; returns the last call's frame count.
  int run(const std::vector<int16_t>& input, int rate) {
    const int perCall = 180 * framesPerCall(rate);
    // A tail shorter than one call is not analysed.
    for (size_t at = 0; at + perCall <= input.size(); at += perCall)
      EXPECT_TRUE(melpeAnalyzeCall(*state, input.data() + at, rate, frames, lpc));
    return framesPerCall(rate);
  }
};

TEST(MelpeFrameAnalysis, PeriodicInputGivesItsPitchAndFullVoicing) {
  for (int rate : kRates) {
    Analysis a;
    const int n = a.run(periodic(180 * 12), rate);
    const MelpeFrameParameters& f = a.frames[n - 1];
    EXPECT_NEAR(f.pitch, 10240, 64) << rate;
    EXPECT_GE(f.bpvc[0], 14746) << rate;
    EXPECT_GT(f.gain[1], 5000) << rate;
    // Half-frame records are checked at the two lower rates only. There are two per frame, so the
    // last frame's record lies 2(n - 1) entries after index 4.
    if (rate != kRate2400) {
      const HalfFrameAnalysis& h = rate == kRate1200 ? a.state->halfFrame1200 : a.state->halfFrame600;
      const HalfFrameRecord& last = h.records[2 * (n - 1) + 4];
      EXPECT_EQ(last.voicingClass, kHalfFrameVoiced) << rate;
      EXPECT_GT(last.bestCorrelation, 20000) << rate;
    }
  }
}

TEST(MelpeFrameAnalysis, SilenceGivesTheRestingParameters) {
  for (int rate : kRates) {
    Analysis a;
    const int n = a.run(std::vector<int16_t>(180 * 8), rate);
    for (int j = 0; j < n; ++j) {
      const MelpeFrameParameters& f = a.frames[j];
      // With nothing to track, the integer pitch rests at 40 samples, while the transmitted pitch
      // is 50 samples, 6400 in Q7.
      EXPECT_EQ(a.state->integerPitch, 40 * 128) << rate;
      EXPECT_EQ(f.pitch, 6400) << rate;
      EXPECT_EQ(f.gain[0], 0) << rate;
      EXPECT_EQ(f.gain[1], 0) << rate;
      for (int b = 0; b < 5; ++b) EXPECT_EQ(f.bpvc[b], 0) << rate << " band " << b;
      EXPECT_EQ(f.jitter, rate == kRate600 ? 0 : 8192) << rate;
      // The resting LSFs divide the range evenly: 32768 / 11 is about 2979, as for a predictor
      // with a flat spectrum.
      for (int k = 0; k < 10; ++k) EXPECT_NEAR(f.lsf[k], 2979 * (k + 1), 128) << rate << " lsf " << k;
      if (rate != kRate2400) {
        EXPECT_EQ(f.uvFlag, 1) << rate;
      }
    }
  }
}

TEST(MelpeFrameAnalysis, LowRateLsfsLeaveOrderedAndSpaced) {
  std::vector<int16_t> x = resonance(180 * 12);
  for (int rate : {kRate1200, kRate600}) {
    Analysis a;
    const int n = a.run(x, rate);
    // 409 of 32768 is about 50 Hz on the 0 to 4000 Hz scale. The sharp resonance is what would
    // otherwise bring a pair closer than this.
    for (int j = 0; j < n; ++j)
      for (int k = 1; k < 10; ++k) EXPECT_GE(a.frames[j].lsf[k] - a.frames[j].lsf[k - 1], 409) << rate;
  }
}

TEST(MelpeFrameAnalysis, LsfSpacingSpreadsEqualValuesWithinRange) {
  for (int16_t value : {0, 16000, 32767}) {
    int16_t lsf[10];
    for (int16_t& v : lsf) v = value;
    // Ten values need nine gaps, 3681 in all, so a block at 32767 has to spread downwards and one
    // at 0 upwards.
    lsfOrderAndSpace(lsf, 409);
    for (int k = 0; k < 10; ++k) {
      EXPECT_LE(lsf[k], 32767);
      EXPECT_GE(lsf[k], 0);
      if (k > 0) {
        EXPECT_GE(lsf[k] - lsf[k - 1], 409) << value << " pair " << k;
      }
    }
  }
}

TEST(MelpeFrameAnalysis, FrameGainWindowFollowsThePitch) {
  // A constant signal gives 10 log10(x^2) whatever the window, so the
  // window length shows through a signal that is zero beyond it.
  struct Case {
    int16_t pitch;
    // The expected length is the smallest whole multiple of the pitch that reaches 120: 3 x 40 =
    // 120, 1 x 150 = 150 and 2 x 100.5 = 201.
    int expectedLength;
  } cases[] = {{40 * 128, 120}, {150 * 128, 150}, {100 * 128 + 64, 201}};
  for (const Case& c : cases) {
    std::vector<int16_t> buffer(400, 0);
    int16_t* centre = buffer.data() + 200;
    EXPECT_EQ(frameGainDb(centre, c.pitch, 120, 320), 0);
    // Ones only inside [centre - L/2, centre - L/2 + L): gain 0 dB exactly
    // for the right L, less for a longer window.
    for (int t = 0; t < c.expectedLength; ++t) centre[t - c.expectedLength / 2] = 1000;
    const int16_t g = frameGainDb(centre, c.pitch, 120, 320);
    // 10 log10(1000^2) is 60 dB, in Q8. One sample too many in the window would change this by
    // only a few hundredths of a dB, well inside the tolerance.
    EXPECT_NEAR(g, 60 * 256, 80) << c.expectedLength;
    // Loud samples right next to both edges expose such an off-by-one error. For length 201 the
    // window covers -100 to 100, so they go to 101 and -101, and the gain must not change at all.
    centre[c.expectedLength - c.expectedLength / 2] = 30000;  // just outside
    centre[-c.expectedLength / 2 - 1] = 30000;
    EXPECT_EQ(frameGainDb(centre, c.pitch, 120, 320), g) << c.expectedLength;
  }
}

TEST(MelpeFrameAnalysis, FourierMagnitudesMeasureTheHarmonicsBelowTheLimit) {
  int16_t residual[200];
  // A pulse train has equally strong harmonics, so none of them dominates the mean below.
  for (int t = 0; t < 200; ++t) residual[t] = t % 30 == 0 ? 12000 : 0;
  int16_t magnitudes[10];
  fourierMagnitudes(residual, magnitudes, 30 * 128, 10);
  double meanSquare = 0;
  for (int k = 0; k < 7; ++k) meanSquare += (magnitudes[k] / 8192.0) * (magnitudes[k] / 8192.0);
  // Magnitudes are in Q13 and scaled to a mean square of 1 over the seven measured harmonics; the
  // remaining three hold exactly 1.0.
  EXPECT_NEAR(meanSquare / 7, 1.0, 0.05);
  for (int k = 7; k < 10; ++k) EXPECT_EQ(magnitudes[k], 8192) << k;
}

TEST(MelpeFrameAnalysis, LpcLsfRoundTrip) {
  for (int start = 0; start < 1800; start += 200) {
    // Speech-like bandwidth (about 130 Hz).
    std::vector<int16_t> x = resonance(2000, 1.8, -0.9);
    int16_t r[17], a[10], lsf[10], back[10];
    lpcAutocorrelation(x.data() + start, r, 10);
    levinsonDurbin(r, a);
    lpcToLsf(a, lsf);
    // The LSFs must rise strictly before they are converted back. The 16 allowed below is about
    // 0.004 in the Q12 format of the predictor.
    for (int k = 1; k < 10; ++k) EXPECT_GT(lsf[k], lsf[k - 1]);
    lsfToLpc(lsf, back);
    for (int k = 0; k < 10; ++k) EXPECT_NEAR(back[k], a[k], 16) << k;
  }
}

TEST(MelpeHalfFrame, ZerosAreSilenceAndMissingCandidatesAreFilled) {
  auto state = std::make_unique<MelpeAnalysisState>();
  melpeAnalysisInit(*state);
  std::vector<int16_t> zeros(400, 0);
  // Only lag 0 is non-zero, which is the autocorrelation of a signal without any spectral shape.
  int16_t r[17] = {32767};
  for (int count : {8, 10}) {
    HalfFrameAnalysis& h = count == 8 ? state->halfFrame1200 : state->halfFrame600;
    int16_t lags[10], corr[10];
    HalfFrameRecord record{};
    halfFrameCandidates(h, zeros.data() + 200, lags, corr, record, count);
    for (int i = 0; i < count; ++i) {
      // Lag 100 with correlation 0 is the placeholder for a candidate that was not found.
      EXPECT_EQ(lags[i], 100);
      EXPECT_EQ(corr[i], 0);
    }
    // This uses the record that the candidate search has just filled, so the two calls must keep
    // this order.
    halfFrameClassify(*state, h, zeros.data() + 200, record, h.records[2], r);
    EXPECT_EQ(record.logEnergy, -20480);
    EXPECT_EQ(record.voicingClass, kHalfFrameSilence);
    EXPECT_EQ(record.peakiness, 2048);
  }
}

TEST(MelpeHalfFrame, PeakinessIsRmsOverMeanMagnitudeInQ11) {
  struct Case {
    const char* what;
    int every;        // a non-zero sample every `every` samples, the rest 0
    int16_t level;    // of those samples, in alternating sign
    bool sine;        // a sine of that level instead (9 whole periods)
    double expected;  // sqrt(mean x^2) / mean |x|
  };
  // For one sample in ten, the mean square is L^2/10 and the mean magnitude L/10, so the ratio is
  // sqrt(10), or 6476 in Q11. A single spike in 90 samples gives the largest possible ratio, 9.49,
  // or 19429, which still fits int16_t.
  const Case cases[] = {
      {"flat", 1, 1000, false, 1.0},
      {"flat and loud (energy taken from x >> 3)", 1, 8000, false, 1.0},
      {"every other sample", 2, 3000, false, std::sqrt(2.0)},
      {"one in ten", 10, 6000, false, std::sqrt(10.0)},
      {"one spike", 90, 10000, false, std::sqrt(90.0)},
      {"sine", 1, 5000, true, M_PI / (2 * std::sqrt(2.0))},
  };
  int16_t r[17] = {32767};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = std::make_unique<MelpeAnalysisState>();
    melpeAnalysisInit(*state);
    std::vector<int16_t> x(400, 0);
    for (int t = 0; t < 90; ++t) {
      // The phase matters: at 0.5 the mean of |sin| over ten samples is 0.6361, close to the ideal
      // 2/pi = 0.6366. At phase 0 it would be 0.6155, and the ratio would miss the 0.5% tolerance
      // by far.
      const double v = c.sine ? c.level * std::sin(2 * M_PI * t / 10.0 + 0.5)
                              : (t % c.every == 0 ? ((t / c.every) % 2 == 0 ? c.level : -c.level) : 0);
      x[200 + t] = static_cast<int16_t>(std::lround(v));
    }
    HalfFrameRecord record{};
    // Set by hand, since the candidate search that normally supplies the lag is not run here.
    record.bestLag = 50;
    halfFrameClassify(*state, state->halfFrame1200, x.data() + 200, record, state->halfFrame1200.records[2], r);
    const double ideal = 2048 * c.expected;
    EXPECT_NEAR(record.peakiness, ideal, 0.005 * ideal + 2);
  }
}

TEST(MelpeHalfFrame, CandidatesOfAPeriodicSignalAreSortedAndNonNegative) {
  auto state = std::make_unique<MelpeAnalysisState>();
  melpeAnalysisInit(*state);
  std::vector<int16_t> x = periodic(180 * 6);
  for (int count : {8, 10}) {
    HalfFrameAnalysis& h = count == 8 ? state->halfFrame1200 : state->halfFrame600;
    int16_t lags[10], corr[10];
    HalfFrameRecord record{};
    // Eight steps of 90 samples let the history in h fill up; only the results of the last step
    // are checked.
    for (int i = 0; i < 8; ++i) halfFrameCandidates(h, x.data() + 90 * i, lags, corr, record, count);
    EXPECT_GT(record.bestCorrelation, 20000);
    EXPECT_EQ(record.bestLag % 40, 0) << record.bestLag;  // the period or a multiple of half of it
    int listed = 0;
    for (int i = 0; i < count; ++i) {
      EXPECT_GE(corr[i], 0);
      if (lags[i] != 100 || corr[i] != 0) ++listed;
      // Placeholders may sit between real candidates, so the order is checked only where both
      // neighbours are real.
      if (i > 0 && lags[i] != 100 && lags[i - 1] != 100) {
        EXPECT_GT(lags[i], lags[i - 1]);
      }
    }
    EXPECT_GT(listed, 0);
  }
}

// The penalty is 0.2 of the correlation at the shorter lag. In the second case that is about 6553,
// more than either multiple has, so both end at 0.
TEST(MelpeHalfFrame, SubMultiplePenaltyLowersMultiplesOnly) {
  struct Case {
    int16_t lags[3];
    int16_t correlations[3];
    int16_t expected[3];
  } cases[] = {
      // 81 is within 8% of 2 x 40: it loses 0.2 x 20000.
      {{40, 81, 100}, {20000, 30000, 25000}, {20000, 26000, 25000}},
      // A weak multiple never goes below 0.
      {{40, 80, 120}, {32767, 1000, 5000}, {32767, 0, 0}},
      // 61 is 1.5 x 40: no penalty; the placeholder lag 100 is not a multiple.
      {{40, 61, 100}, {20000, 30000, 0}, {20000, 30000, 0}},
  };
  for (const Case& c : cases) {
    // The penalty is applied in place, so the constant case is copied first.
    int16_t correlations[3] = {c.correlations[0], c.correlations[1], c.correlations[2]};
    subMultiplePenalty(c.lags, correlations, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(correlations[i], c.expected[i]) << c.lags[1] << " entry " << i;
  }
}

TEST(MelpeHalfFrame, RemoveMeanCentresTheBlock) {
  int16_t x[90], out[90];
  // Equal numbers of 950 and 1050 give a mean of exactly 1000; the tolerance of 2 only covers
  // rounding.
  for (int i = 0; i < 90; ++i) x[i] = static_cast<int16_t>(1000 + (i % 2 ? 50 : -50));
  removeMean(x, out, 90);
  for (int i = 0; i < 90; ++i) EXPECT_NEAR(out[i], i % 2 ? 50 : -50, 2);
}

}  // namespace
}  // namespace melpe
