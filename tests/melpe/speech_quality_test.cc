/*
 * Checks the speech distance measure that the round-trip tests rely on. A delayed, quieter copy of
 * a clip must score close to zero, while narrower low-pass versions and then plain noise must
 * score higher and higher.
 */
#include "support/speech_quality.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "heldout_clip.h"

namespace melpe {
namespace {

// The quality measure itself: blind to delay and level, not to spectra.
TEST(LogSpectralDistance, DelayAndLevelDoNotCountSpectraDo) {
  const std::vector<int16_t> clip = readHeldoutClip();
  ASSERT_EQ(clip.size(), 40000u);
  EXPECT_NEAR(speech_quality::logSpectralDistance(clip, clip), 0.0, 1e-9);

  // 37.5 ms later and 6 dB quieter.
  std::vector<int16_t> delayed(300, 0);
  // Halving rounds towards zero and so adds a little error, which is why the bound below is 0.5 dB
  // and not the 1e-9 used for identical clips.
  for (int16_t v : clip) delayed.push_back(static_cast<int16_t>(v / 2));
  EXPECT_EQ(speech_quality::speechLag(clip, delayed), 300);
  EXPECT_LT(speech_quality::logSpectralDistance(clip, delayed), 0.5);

  const double lowPass1k = speech_quality::logSpectralDistance(clip, speech_quality::lowPassed(clip, 1000));
  const double lowPass500 = speech_quality::logSpectralDistance(clip, speech_quality::lowPassed(clip, 500));
  EXPECT_GT(lowPass1k, 5.0);
  EXPECT_GT(lowPass500, lowPass1k);

  std::mt19937 random(5);
  std::normal_distribution<double> normal(0, 1000);
  std::vector<int16_t> noise(clip.size());
  // With a deviation of 1000, a value outside 16 bits would need more than 32 deviations.
  for (int16_t& v : noise) v = static_cast<int16_t>(normal(random));
  EXPECT_GT(speech_quality::logSpectralDistance(clip, noise), lowPass500);
}

}  // namespace
}  // namespace melpe
