/*
 * Runs recorded speech through the analysis at each rate and checks properties that any speech
 * should show, since exact values are not known. Every rate starts from a fresh state and counts
 * voiced frames over the whole clip.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "melpe/analysis_state.h"
#include "melpe/frame_analysis.h"
#include "melpe/heldout_clip.h"
#include "melpe/lpc.h"

namespace melpe {
namespace {

// The clip's frames at every rate: LSFs convert back to the analysis
// predictor, and the parameters stay in their ranges with some voiced
// speech among them.
TEST(MelpeHeldoutClip, AnalysisOfSpeech) {
  const std::vector<int16_t> clip = readHeldoutClip();
  // The reader returns an empty vector if the file does not open, so this stops the test before
  // the loops pass over nothing.
  ASSERT_EQ(clip.size(), 40000u) << MELPE_HELDOUT_CLIP;
  for (int rate : {kRate2400, kRate1200, kRate600}) {
    auto state = std::make_unique<MelpeAnalysisState>();
    melpeAnalysisInit(*state);
    MelpeFrameParameters frames[4];
    int16_t lpc[4][10];
    const size_t perCall = 180 * static_cast<size_t>(framesPerCall(rate));
    int voiced = 0, total = 0, worst = 0;
    for (size_t at = 0; at + perCall <= clip.size(); at += perCall) {
      ASSERT_TRUE(melpeAnalyzeCall(*state, clip.data() + at, rate, frames, lpc));
      for (int j = 0; j < framesPerCall(rate); ++j) {
        const MelpeFrameParameters& f = frames[j];
        ++total;
        voiced += f.bpvc[0] >= 9831;
        // The limits are 20 and 160 samples in Q7, that is 400 Hz down to 50 Hz at 8000 Hz.
        EXPECT_GE(f.pitch, 2560);
        EXPECT_LE(f.pitch, 20480);
        // The LSF round trip is measured at 2400 only; at the other rates worst stays 0.
        if (rate != kRate2400) continue;
        int16_t lsf[10], back[10];
        lpcToLsf(lpc[j], lsf);
        lsfToLpc(lsf, back);
        for (int k = 0; k < 10; ++k) worst = std::max(worst, std::abs(back[k] - lpc[j][k]));
      }
    }
    EXPECT_LE(worst, 16) << rate;
    EXPECT_GT(voiced, total / 4) << rate;
    EXPECT_LT(voiced, total) << rate;
  }
}

}  // namespace
}  // namespace melpe
