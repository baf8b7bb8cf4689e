#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/smart_buffer.h"
#include "tavrix/codecs/apm_channel.h"

namespace AudioUtils {

// Noise suppressor: the library's noise suppression at its highest level,
// one mono instance per channel (stereo is split and rejoined), at the
// device's own rate in 10 ms frames. The wet share is mix, lowered by the
// frame's speech probability when vadGate > 0:
//   w = mix * min(1, max(0, p / vadGate)).
// Output is always as long as input; until one 10 ms frame has gathered the
// missing part is silence. Rates the library does not take pass unchanged.
// Model files are not supported by this suppressor: a given path is reported
// and the built-in suppression used.
// One user at a time.
class Denoiser {
public:
    Denoiser(int32_t rate, int32_t channels, float mix, const char *modelPath, float vadGate);
    ~Denoiser();
    Denoiser(const Denoiser &) = delete;
    Denoiser &operator=(const Denoiser &) = delete;

    // Denoises n samples in place. Returns n; 0 for a null pointer, n = 0 or
    // (stereo) n < 2.
    size_t process(int16_t *samples, size_t n);

    int32_t rate() const { return rate_; }
    int32_t channels() const { return channels_; }
    float mix() const { return mix_; }
    float vadGate() const { return vadGate_; }

private:
    struct Channel {
        ApmChannel apm;
        SmartBuffer<int16_t> input;
        SmartBuffer<int16_t> output;
    };

    void processChannel(Channel &channel, int16_t *samples, size_t m);
    float wetWeight(Channel &channel) const;

    int32_t rate_;
    int32_t channels_;
    float mix_;
    float vadGate_;
    bool active_ = false;
    Channel channel_[2];
    std::vector<int16_t> scratch_;
    std::vector<int16_t> wet_;
};

} // namespace AudioUtils
