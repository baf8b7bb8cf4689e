#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace webrtc {
class AudioFrame;
class AudioProcessing;
} // namespace webrtc

namespace AudioUtils {

// One mono webrtc::AudioProcessing instance at a fixed rate, fed 10 ms
// frames in place. The denoiser, gain control and voice detector each keep
// one per channel, with only their own component switched on.
class ApmChannel {
public:
    // Rates the library takes in 16-bit frames.
    static bool isSupportedRate(int32_t rate);

    ApmChannel();
    ~ApmChannel();
    ApmChannel(const ApmChannel &) = delete;
    ApmChannel &operator=(const ApmChannel &) = delete;

    // Creates the instance for rate (mono in and out). False when the rate
    // is not supported or the library refuses it.
    bool create(int32_t rate);
    bool isCreated() const { return apm_ != nullptr; }
    void destroy();

    // The library's components, for configuration; null before create.
    webrtc::AudioProcessing *apm() { return apm_.get(); }

    // Samples in one 10 ms frame.
    size_t frameSamples() const { return frameSamples_; }

    // Runs one frame of frameSamples() samples through the instance and
    // writes the result back. Returns the library's result (0 = success);
    // on failure the samples are left as they were.
    int processFrame(int16_t *samples);

private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    std::unique_ptr<webrtc::AudioFrame> frame_;
    int32_t rate_ = 0;
    size_t frameSamples_ = 0;
};

} // namespace AudioUtils
