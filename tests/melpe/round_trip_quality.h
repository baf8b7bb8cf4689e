#pragma once

// How close decoded speech comes to its input: the log-spectral distance,
// the same measure of the input's own low-pass (the bar a rate must clear),
// and the level difference after the lag that aligns the two.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "support/speech_quality.h"

namespace melpe {

struct RoundTripQuality {
  double lsd;
  double lowPassLsd;
  double levelDb;
  int lag;
};

inline RoundTripQuality roundTripQuality(const std::vector<int16_t>& clip, const std::vector<int16_t>& output,
                                         double lowPassHz) {
  const std::vector<int16_t> input(clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(output.size()));
  RoundTripQuality q{};
  q.lsd = speech_quality::logSpectralDistance(input, output);
  q.lowPassLsd = speech_quality::logSpectralDistance(input, speech_quality::lowPassed(input, lowPassHz));
  q.lag = speech_quality::speechLag(input, output);
  double ein = 0, eout = 0;
  for (size_t i = 0; i + q.lag < output.size(); ++i) {
    ein += double(input[i]) * input[i];
    eout += double(output[i + q.lag]) * output[i + q.lag];
  }
  q.levelDb = 10 * std::log10(eout / ein);
  std::printf("LSD coded %.2f dB, %.0f Hz low-pass %.2f dB; level %.2f dB, lag %d\n", q.lsd, lowPassHz, q.lowPassLsd,
              q.levelDb, q.lag);
  return q;
}

// The bar every rate must clear: closer to the input than the input's own
// low-pass at lowPassHz, and within 3 dB of its level.
inline void expectCodedSpeechQuality(const std::vector<int16_t>& clip, const std::vector<int16_t>& output,
                                     double lowPassHz, const char* label) {
  const RoundTripQuality q = roundTripQuality(clip, output, lowPassHz);
  EXPECT_LT(q.lsd, q.lowPassLsd) << label;
  EXPECT_LT(std::abs(q.levelDb), 3.0) << label;
}

}  // namespace melpe
