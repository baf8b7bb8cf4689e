#pragma once

// Speech-coder quality measure shared by the tests and the benchmark:
// level-matched log-spectral distance (dB) between an 8 kHz input and a
// coder's output. The output is aligned by the one lag (0-200 ms) that best
// correlates the two 10 ms log-energy envelopes and scaled once to the
// input's speech energy; 256-point Hann frames every 10 ms, power spectra
// floored 50 dB below each frame's peak, RMS dB difference over bins 1-127,
// mean over the frames within 30 dB of the loudest. Header-only so that the
// benchmark can use it without the test libraries.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace speech_quality {

namespace lsd_detail {

constexpr int kHop = 80;         // 10 ms
constexpr int kFft = 256;        // Hann frame
constexpr int kMaxLag = 1600;    // 200 ms
constexpr int kLagStep = 4;      // lag search resolution, samples

inline void fft256(std::complex<double>* x) {
  for (int i = 1, j = 0; i < kFft; ++i) {
    int bit = kFft >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (int len = 2; len <= kFft; len <<= 1) {
    const double angle = -2 * M_PI / len;
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (int i = 0; i < kFft; i += len) {
      std::complex<double> w(1, 0);
      for (int k = 0; k < len / 2; ++k) {
        const std::complex<double> u = x[i + k];
        const std::complex<double> v = x[i + k + len / 2] * w;
        x[i + k] = u + v;
        x[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

// 10 ms log energies of s starting at offset, blocks of kHop samples.
inline std::vector<double> envelope(const std::vector<double>& s, size_t offset, size_t blocks) {
  std::vector<double> e(blocks);
  for (size_t b = 0; b < blocks; ++b) {
    double sum = 1e-3;
    for (int i = 0; i < kHop; ++i) {
      const size_t at = offset + b * kHop + i;
      if (at < s.size()) sum += s[at] * s[at];
    }
    e[b] = std::log10(sum);
  }
  return e;
}

inline double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  const size_t n = std::min(a.size(), b.size());
  if (n < 2) return -1;
  double ma = 0, mb = 0;
  for (size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= n;
  mb /= n;
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < n; ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : -1;
}

inline void powerSpectrum(const double* s, std::vector<double>& power) {
  std::complex<double> x[kFft];
  for (int i = 0; i < kFft; ++i) x[i] = s[i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / kFft));
  fft256(x);
  power.assign(kFft / 2 + 1, 0);
  double peak = 0;
  for (int k = 0; k <= kFft / 2; ++k) {
    power[k] = std::norm(x[k]);
    peak = std::max(peak, power[k]);
  }
  const double floor = std::max(peak * 1e-5, 1e-9);
  for (double& p : power) p = std::max(p, floor);
}

}  // namespace lsd_detail

// The output's lag (samples, 0..1600) behind the input.
inline int speechLag(const std::vector<int16_t>& input, const std::vector<int16_t>& output) {
  using namespace lsd_detail;
  const std::vector<double> x(input.begin(), input.end());
  const std::vector<double> y(output.begin(), output.end());
  const size_t usable = std::min(x.size(), y.size() > static_cast<size_t>(kMaxLag) ? y.size() - kMaxLag : 0);
  const size_t blocks = usable / kHop;
  const std::vector<double> ex = envelope(x, 0, blocks);
  int bestLag = 0;
  double best = -2;
  for (int lag = 0; lag <= kMaxLag; lag += kLagStep) {
    const double c = correlation(ex, envelope(y, lag, blocks));
    if (c > best) {
      best = c;
      bestLag = lag;
    }
  }
  return bestLag;
}

inline double logSpectralDistance(const std::vector<int16_t>& input, const std::vector<int16_t>& output) {
  using namespace lsd_detail;
  const int lag = speechLag(input, output);
  const size_t n = std::min(input.size(), output.size() - std::min(output.size(), static_cast<size_t>(lag)));
  if (n < static_cast<size_t>(kFft)) return 1e9;
  std::vector<double> x(input.begin(), input.begin() + n);
  std::vector<double> y(output.begin() + lag, output.begin() + lag + n);
  const size_t frames = (n - kFft) / kHop + 1;
  std::vector<double> energy(frames);
  double loudest = 0;
  for (size_t f = 0; f < frames; ++f) {
    double e = 0;
    for (int i = 0; i < kFft; ++i) e += x[f * kHop + i] * x[f * kHop + i];
    energy[f] = e;
    loudest = std::max(loudest, e);
  }
  const double threshold = loudest * 1e-3;  // 30 dB below the loudest
  // One gain for the whole output: its energy over the speech frames equals
  // the input's.
  double ex = 0, ey = 0;
  for (size_t f = 0; f < frames; ++f) {
    if (energy[f] < threshold || loudest <= 0) continue;
    for (int i = 0; i < kHop; ++i) {
      ex += x[f * kHop + i] * x[f * kHop + i];
      ey += y[f * kHop + i] * y[f * kHop + i];
    }
  }
  const double scale = ey > 0 ? std::sqrt(ex / ey) : 1.0;
  for (double& v : y) v *= scale;
  double total = 0;
  int counted = 0;
  std::vector<double> px, py;
  for (size_t f = 0; f < frames; ++f) {
    if (energy[f] < threshold || loudest <= 0) continue;
    powerSpectrum(&x[f * kHop], px);
    powerSpectrum(&y[f * kHop], py);
    double sum = 0;
    for (int k = 1; k <= 127; ++k) {
      const double d = 10 * std::log10(px[k] / py[k]);
      sum += d * d;
    }
    total += std::sqrt(sum / 127);
    ++counted;
  }
  return counted > 0 ? total / counted : 1e9;
}

// The input low-passed at cutoffHz (a windowed-sinc FIR of 255 taps, zero
// phase): the reference a coder must beat.
inline std::vector<int16_t> lowPassed(const std::vector<int16_t>& input, double cutoffHz) {
  constexpr int kTaps = 255;
  constexpr int kHalf = kTaps / 2;
  std::vector<double> h(kTaps);
  const double fc = cutoffHz / 8000.0;
  for (int i = 0; i < kTaps; ++i) {
    const int m = i - kHalf;
    const double sinc = m == 0 ? 2 * fc : std::sin(2 * M_PI * fc * m) / (M_PI * m);
    h[i] = sinc * (0.54 - 0.46 * std::cos(2 * M_PI * i / (kTaps - 1)));
  }
  std::vector<int16_t> out(input.size());
  for (size_t t = 0; t < input.size(); ++t) {
    double acc = 0;
    for (int i = 0; i < kTaps; ++i) {
      const long at = static_cast<long>(t) + i - kHalf;
      if (at >= 0 && at < static_cast<long>(input.size())) acc += h[i] * input[at];
    }
    out[t] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, std::lround(acc) * 1.0)));
  }
  return out;
}

}  // namespace speech_quality
