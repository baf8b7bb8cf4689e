#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/smart_buffer.h"

typedef struct SRC_STATE_tag SRC_STATE;

namespace AudioUtils {

// Sample-rate and channel converter over libsamplerate (best-quality sinc,
// one channel: stereo input is folded to mono before conversion and mono
// output is duplicated for stereo). The converter keeps its filter state from
// call to call, so a stream fed in blocks comes out continuous; the first
// blocks come out shorter by the filter's delay.
// One user at a time.
class Resampler {
public:
    Resampler(int32_t fromRate, int32_t fromChannels, int32_t toRate, int32_t toChannels);
    ~Resampler();
    Resampler(const Resampler &) = delete;
    Resampler &operator=(const Resampler &) = delete;

    // Converts n input samples into out, never writing more than
    // outCapacity samples (output beyond it is dropped). Returns the samples
    // written; 0 on failure or when the converter produced nothing yet.
    // in and out may be the same buffer.
    size_t process(const int16_t *in, size_t n, int16_t *out, size_t outCapacity);

    int32_t fromRate() const { return fromRate_; }
    int32_t fromChannels() const { return fromChannels_; }
    int32_t toRate() const { return toRate_; }
    int32_t toChannels() const { return toChannels_; }
    // Samples process() can produce at most from n input samples, filter
    // delay released included.
    size_t maxOutputFor(size_t n) const;
    // True when the last process() failed (as opposed to the filter holding
    // back its first samples).
    bool lastCallFailed() const { return lastCallFailed_; }

private:
    int32_t fromRate_;
    int32_t fromChannels_;
    int32_t toRate_;
    int32_t toChannels_;
    double ratio_;
    SRC_STATE *state_ = nullptr;
    bool lastCallFailed_ = false;
    SmartBuffer<float> input_;
    SmartBuffer<float> output_;
};

} // namespace AudioUtils
