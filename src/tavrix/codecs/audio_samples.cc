/*
 * Converts between sample counts and durations, and scales or mixes 16-bit PCM in place. Scaling
 * goes through float and is clamped on the way back, while mixing adds in 32-bit integers and
 * saturates there. No state is kept between calls.
 */
#include "tavrix/codecs/audio_samples.h"

namespace {

// The limits are tested before the cast because casting a float outside the int16_t range is
// undefined. In range, the fraction is cut toward zero.
int16_t clampFloatToInt16(float v) {
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<int16_t>(v);
}

} // namespace

uint64_t samplesToMs(int32_t rate, int32_t channels, uint64_t samples) {
    if (rate < 1 || channels < 1) return 0;
    // 320 samples at 16000 Hz mono give 320000 / 16000 = 20 ms. A float holds whole numbers
    // exactly only up to 2^24, so longer counts are rounded.
    float ms = static_cast<float>(samples) * 1000.0f / (static_cast<float>(rate) * static_cast<float>(channels));
    return static_cast<uint64_t>(ms);
}

uint64_t msToSamples(int32_t rate, int32_t channels, int64_t ms) {
    if (rate < 1 || channels < 1 || ms < 1) return 0;
    // 20 ms of 8000 Hz stereo is 8 * 20 * 2 = 320 samples, both channels counted.
    float samples = (static_cast<float>(rate) / 1000.0f) * static_cast<float>(ms) * static_cast<float>(channels);
    return static_cast<uint64_t>(samples);
}

void applyBoost(int16_t *samples, size_t frames, int32_t channels, int32_t boostPercent) {
    if (samples == nullptr || boostPercent == 0 || channels < 1) return;
    // A boost of 50 gives factor 1.5, so a sample of 30000 becomes 45000 and is clamped to 32767.
    // A boost of -100 gives 0, which is silence.
    const float factor = static_cast<float>(boostPercent + 100) / 100.0f;
    const size_t n = frames * static_cast<size_t>(channels);
    for (size_t i = 0; i < n; i++) {
        samples[i] = clampFloatToInt16(static_cast<float>(samples[i]) * factor);
    }
}

void applyVolumeLevels(int16_t *samples, size_t frames, int32_t channels, int32_t leftPercent,
                       int32_t rightPercent) {
    if (samples == nullptr || channels < 1) return;
    if (leftPercent == 100 && rightPercent == 100) return;
    const size_t n = frames * static_cast<size_t>(channels);
    if (leftPercent == 0 && rightPercent == 0) {
        for (size_t i = 0; i < n; i++) samples[i] = 0;
        return;
    }
    if (channels == 2) {
        const float left = static_cast<float>(leftPercent) / 100.0f;
        const float right = static_cast<float>(rightPercent) / 100.0f;
        for (size_t i = 0; i < n; i++) {
            samples[i] = clampFloatToInt16(static_cast<float>(samples[i]) * ((i % 2) == 0 ? left : right));
        }
        return;
    }
    // The mean is taken in integers before the division by 100: levels 100 and 51 give 75, so the
    // factor is 0.75.
    const float level = static_cast<float>((leftPercent + rightPercent) / 2) / 100.0f;
    for (size_t i = 0; i < n; i++) {
        samples[i] = clampFloatToInt16(static_cast<float>(samples[i]) * level);
    }
}

void mixSamplesClipped(const int16_t *src, int16_t *dst, size_t n) {
    if (src == nullptr || dst == nullptr) return;
    for (size_t i = 0; i < n; i++) {
        dst[i] = saturateToInt16(static_cast<int32_t>(src[i]) + static_cast<int32_t>(dst[i]));
    }
}

void mixSamples(const int16_t *src, int16_t *dst, size_t n) { mixSamplesClipped(src, dst, n); }
