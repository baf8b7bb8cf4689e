#pragma once

#include <cstddef>
#include <cstdint>

// Free helpers over signed 16-bit PCM, interleaved when stereo. Counts of
// samples count single values (a stereo frame is two samples).

// samples * 1000 / (rate * channels), in single precision, truncated. 0 for a
// rate or channel count below 1.
uint64_t samplesToMs(int32_t rate, int32_t channels, uint64_t samples);
// (rate / 1000) * ms * channels in single precision (22050 Hz counts 22.05
// samples per ms), truncated. 0 for negative inputs.
uint64_t msToSamples(int32_t rate, int32_t channels, int64_t ms);

// Multiplies frames * channels samples by (boostPercent + 100) / 100,
// saturating; boostPercent 0 leaves them alone.
void applyBoost(int16_t *samples, size_t frames, int32_t channels, int32_t boostPercent);

// Left/right levels in percent: stereo scales even samples by leftPercent and
// odd ones by rightPercent; other layouts scale by the integer mean of the
// two. 100/100 leaves the samples alone, 0/0 silences them.
void applyVolumeLevels(int16_t *samples, size_t frames, int32_t channels, int32_t leftPercent,
                       int32_t rightPercent);

// dst[i] = saturate(src[i] + dst[i]) for i < n.
void mixSamplesClipped(const int16_t *src, int16_t *dst, size_t n);
void mixSamples(const int16_t *src, int16_t *dst, size_t n);

inline int16_t saturateToInt16(int32_t v) {
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}
