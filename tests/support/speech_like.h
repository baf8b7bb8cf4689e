#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

// A voiced-speech stand-in: a 150 Hz harmonic series (to 3.4 kHz) whose
// loudness swings at 4 Hz like syllables. n mono samples from sample index
// `start`, peak level about `dbfs`.
inline std::vector<int16_t> speechLike(int rate, size_t n, double dbfs, size_t start = 0) {
    std::vector<int16_t> out(n);
    const double amplitude = 32767.0 * std::pow(10.0, dbfs / 20.0);
    for (size_t i = 0; i < n; i++) {
        double t = static_cast<double>(start + i) / rate;
        double v = 0.0;
        for (int h = 1; h * 150 < 3400 && h * 150 < rate / 2; h++) v += std::sin(2.0 * M_PI * 150.0 * h * t) / h;
        double envelope = 0.55 + 0.45 * std::sin(2.0 * M_PI * 4.0 * t);
        out[i] = static_cast<int16_t>(amplitude * envelope * v / 2.0);
    }
    return out;
}
