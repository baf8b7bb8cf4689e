#pragma once

// The quality check of speech through the coder: the decoded output's
// spectrum is closer to the input's than the input's own low-pass at
// lowPassHz, and its level is within 3 dB of the input's.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "support/speech_quality.h"

namespace melpe {

inline void expectCodedSpeechQuality(const std::vector<int16_t>& clip, const std::vector<int16_t>& output,
                                     double lowPassHz, const char* label) {
  const std::vector<int16_t> input(clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(output.size()));
  const double coded = speech_quality::logSpectralDistance(input, output);
  const double lowPass = speech_quality::logSpectralDistance(input, speech_quality::lowPassed(input, lowPassHz));
  std::printf("%s: LSD coded %.2f dB, %.0f Hz low-pass %.2f dB\n", label, coded, lowPassHz, lowPass);
  EXPECT_LT(coded, lowPass) << label;

  const int lag = speech_quality::speechLag(input, output);
  double ein = 0, eout = 0;
  for (size_t i = 0; i + lag < output.size(); ++i) {
    ein += double(input[i]) * input[i];
    eout += double(output[i + lag]) * output[i + lag];
  }
  const double levelDb = 10 * std::log10(eout / ein);
  std::printf("%s: level %.2f dB, lag %d\n", label, levelDb, lag);
  EXPECT_LT(std::abs(levelDb), 3.0) << label;
}

}  // namespace melpe
