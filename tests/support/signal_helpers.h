#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

// Test signals and measurements for the audio tests.
namespace signals {

// Interleaved sine of the given level (dBFS, peak), same on every channel.
// phase carries over between calls so blocks join without a click.
inline std::vector<int16_t> tone(double hz, double dbfs, int rate, int channels, size_t frames, double &phase) {
    std::vector<int16_t> out(frames * static_cast<size_t>(channels));
    const double amplitude = 32767.0 * std::pow(10.0, dbfs / 20.0);
    const double step = 2.0 * M_PI * hz / rate;
    for (size_t i = 0; i < frames; i++) {
        int16_t v = static_cast<int16_t>(std::lround(amplitude * std::sin(phase)));
        phase += step;
        for (int c = 0; c < channels; c++) out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = v;
    }
    return out;
}

inline std::vector<int16_t> tone(double hz, double dbfs, int rate, int channels, size_t frames) {
    double phase = 0.0;
    return tone(hz, dbfs, rate, channels, frames, phase);
}

inline std::vector<int16_t> whiteNoise(double rmsDbfs, size_t n, uint32_t seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal(0.0, 32767.0 * std::pow(10.0, rmsDbfs / 20.0));
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; i++) {
        double v = normal(generator);
        out[i] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }
    return out;
}

// RMS level in dBFS (sine peak reference: a full-scale sine reads -3 dB) of
// samples [begin, end) taking every `stride`-th value from `offset`.
inline double rmsDbfs(const std::vector<int16_t> &s, size_t begin, size_t end, size_t stride = 1, size_t offset = 0) {
    double sum = 0.0;
    size_t count = 0;
    for (size_t i = begin + offset; i < end && i < s.size(); i += stride) {
        sum += static_cast<double>(s[i]) * s[i];
        count++;
    }
    if (count == 0 || sum == 0.0) return -200.0;
    return 10.0 * std::log10(sum / count / (32767.0 * 32767.0));
}

// Power of one frequency (Goertzel) over mono samples [begin, end).
inline double powerAt(const std::vector<int16_t> &s, size_t begin, size_t end, double hz, int rate) {
    const double w = 2.0 * M_PI * hz / rate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = begin; i < end && i < s.size(); i++) {
        double s0 = s[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

} // namespace signals
