#pragma once

// Spectral distortion between two LPC envelopes, shared by the table tool
// and the codebook tests: the RMS difference in dB of the power spectra of
// 1/A(z) at 256 frequencies, over 0..4000 Hz and over 0..3000 Hz (the first
// 192 points).

#include <cmath>
#include <cstdint>
#include <vector>

namespace melpe_tables {

inline std::vector<double> lpcEnvelopeDb(const int16_t lpc[10]) {
  std::vector<double> e(256);
  for (int k = 0; k < 256; ++k) {
    const double w = M_PI * (k + 0.5) / 256;
    double re = 1, im = 0;
    for (int i = 0; i < 10; ++i) {
      re += lpc[i] / 4096.0 * std::cos((i + 1) * w);
      im -= lpc[i] / 4096.0 * std::sin((i + 1) * w);
    }
    e[k] = -10 * std::log10(re * re + im * im + 1e-12);
  }
  return e;
}

inline void spectralDistortion(const int16_t lpcA[10], const int16_t lpcB[10], double* full, double* low) {
  const std::vector<double> a = lpcEnvelopeDb(lpcA), b = lpcEnvelopeDb(lpcB);
  double s = 0, sLow = 0;
  for (int k = 0; k < 256; ++k) {
    s += (a[k] - b[k]) * (a[k] - b[k]);
    if (k == 191) sLow = s;
  }
  *full = std::sqrt(s / 256);
  *low = std::sqrt(sLow / 192);
}

}  // namespace melpe_tables
