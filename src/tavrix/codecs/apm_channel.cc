/*
 * Wraps one library instance so that callers can pass bare 10 ms blocks of mono samples. create()
 * builds the instance and a reusable frame, processFrame() copies samples through that frame, and
 * destroy() returns the object to its empty state.
 */
#include "tavrix/codecs/apm_channel.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cstring>

namespace AudioUtils {

bool ApmChannel::isSupportedRate(int32_t rate) {
    return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000;
}

ApmChannel::ApmChannel() = default;
// Defined here because the header only forward-declares the webrtc types, and unique_ptr needs
// them complete to delete them.
ApmChannel::~ApmChannel() = default;

bool ApmChannel::create(int32_t rate) {
    // The old instance goes first, so a failed create() leaves isCreated() false. The new one is
    // stored only after Initialize() succeeds.
    destroy();
    if (!isSupportedRate(rate)) return false;
    webrtc::Config config;
    // The plain gain control, not the experimental analog-volume manager.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    if (apm == nullptr) return false;
    if (apm->Initialize(rate, rate, rate, webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono,
                        webrtc::AudioProcessing::kMono) != webrtc::AudioProcessing::kNoError) {
        return false;
    }
    frame_.reset(new webrtc::AudioFrame());
    apm_ = std::move(apm);
    rate_ = rate;
    // One hundredth of a second: 16000 Hz gives 160 samples.
    frameSamples_ = static_cast<size_t>(rate / 100);
    return true;
}

void ApmChannel::destroy() {
    apm_.reset();
    frame_.reset();
    rate_ = 0;
    frameSamples_ = 0;
}

int ApmChannel::processFrame(int16_t *samples) {
    // Checking apm_ also covers frame_, as the two are set and reset together.
    if (apm_ == nullptr || samples == nullptr) return webrtc::AudioProcessing::kNullPointerError;
    webrtc::AudioFrame &frame = *frame_;
    frame.sample_rate_hz_ = rate_;
    frame.num_channels_ = 1;
    frame.samples_per_channel_ = frameSamples_;
    frame.interleaved_ = true;
    memcpy(frame.data_, samples, frameSamples_ * sizeof(int16_t));
    int result = apm_->ProcessStream(&frame);
    if (result == webrtc::AudioProcessing::kNoError) {
        memcpy(samples, frame.data_, frameSamples_ * sizeof(int16_t));
    }
    return result;
}

} // namespace AudioUtils
