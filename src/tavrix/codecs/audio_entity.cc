/*
 * Supplies the default behaviour shared by audio devices and codecs: stored settings, optional
 * processing units, a save file and a running power measure. Most setters only record a value. The
 * create methods read those values once, so the buffer length must be set before createResampler()
 * and the denoiser settings before createDenoiser(); later changes do not reach a unit that
 * already exists. Each create method replaces what was there before.
 */
#include "tavrix/codecs/audio_entity.h"

#include <cstring>

#include "platform/regular_file.h"
#include "tavrix/codecs/agc.h"
#include "tavrix/codecs/audio_samples.h"
#include "tavrix/codecs/denoiser.h"
#include "tavrix/codecs/resampler.h"

namespace {

// Owner and group may read a save file, no one else.
constexpr mode_t kSaveFileMode = 0640;

}  // namespace

AudioEntity::AudioEntity() = default;

// A virtual call from a destructor runs this class's closeSaveFile(), not a subclass's override,
// so a subclass with its own closing work must do it in its own destructor.
AudioEntity::~AudioEntity() { closeSaveFile(); }

void AudioEntity::addUse() { useCount_ += 1; }
// Only counts: reaching zero neither stops nor deletes the entity, so acting on the count is left
// to the caller.
void AudioEntity::releaseUse() { useCount_ -= 1; }
int32_t AudioEntity::getUseCount() { return useCount_; }
void AudioEntity::mute() {}
void AudioEntity::unmute() {}
void AudioEntity::reset() {}
void AudioEntity::recapture() {}
int32_t AudioEntity::defaultBufferCount() { return 3; }
int32_t AudioEntity::defaultBufferMs() { return 50; }

void AudioEntity::setBoostPercentage(int32_t percent) { descriptor_.boostPercentage = percent; }
int32_t AudioEntity::getBoostPercentage() { return descriptor_.boostPercentage; }
void AudioEntity::setChannels(int32_t channels) { descriptor_.channels = channels; }
int32_t AudioEntity::getChannels() { return descriptor_.channels; }
void AudioEntity::setSamplingRate(int32_t rate) { descriptor_.samplingRate = rate; }
int32_t AudioEntity::getSamplingRate() { return descriptor_.samplingRate; }

int64_t AudioEntity::setBufferMs(int32_t ms) {
    // The default comes from a virtual method, so a subclass can supply its own. Until this setter
    // runs, bufferMs_ is 0, not the default.
    bufferMs_ = ms > 0 ? ms : defaultBufferMs();
    return bufferMs_;
}
int64_t AudioEntity::getBufferMs() { return bufferMs_; }
void AudioEntity::setBufferCount(int32_t n) { bufferCount_ = n >= 1 ? n : defaultBufferCount(); }
int64_t AudioEntity::getBufferCount() { return bufferCount_; }

void AudioEntity::setDirection(int32_t direction) {
    descriptor_.direction = static_cast<ConfigurationObjects::AudioDeviceDescriptor::Direction>(direction);
}
int32_t AudioEntity::getDirection() { return descriptor_.direction; }
void AudioEntity::setKeyTag(uint64_t tag) { keyTag_ = tag; }
uint64_t AudioEntity::getKeyTag() { return keyTag_; }
void AudioEntity::setDeviceId(int32_t id) { descriptor_.deviceId = id; }
int32_t AudioEntity::getDeviceId() { return descriptor_.deviceId; }
void AudioEntity::setInstanceId(int32_t id) { instanceId_ = id; }
int32_t AudioEntity::getInstanceId() { return instanceId_; }
void AudioEntity::setHardwareId(const char *id) { descriptor_.hardwareId = id != nullptr ? id : ""; }
// The pointer refers to the stored string and can dangle after the next setHardwareId() or once
// the entity is destroyed.
const char *AudioEntity::getHardwareId() { return descriptor_.hardwareId.c_str(); }
void AudioEntity::setDenoiseEnabled(bool enabled) { denoiseEnabled_ = enabled; }
bool AudioEntity::isDenoiseEnabled() { return denoiseEnabled_; }

void AudioEntity::setDenoiserSettings(float mix, const char *modelPath, float vadGate) {
    denoiserMix_ = mix;
    denoiserModelPath_ = modelPath != nullptr ? modelPath : "";
    denoiserVadGate_ = vadGate;
}

void AudioEntity::createResampler(int32_t fromRate, int32_t fromChannels, int32_t toRate, int32_t toChannels) {
    destroyResampler();
    resampler_.reset(new AudioUtils::Resampler(fromRate, fromChannels, toRate, toChannels));
    // The size is fixed from bufferMs_ as it stands now. If this gives 800 samples, the array
    // below holds 1601, while resampleBufferSamples() still reports 800. The extra element keeps
    // the array from being empty when the count is 0.
    resampleBufferSamples_ = msToSamples(toRate, toChannels, bufferMs_);
    // Room for twice the samples needed.
    resampleBuffer_.reset(new int16_t[static_cast<size_t>(resampleBufferSamples_) * 2 + 1]());
}

void AudioEntity::destroyResampler() {
    resampler_.reset();
    resampleBuffer_.reset();
    resampleBufferSamples_ = 0;
}

void AudioEntity::createDenoiser(int32_t rate, int32_t channels) {
    destroyDenoiser();
    // An empty stored path is passed as null, so the denoiser sees no path at all rather than an
    // empty one.
    denoiser_.reset(new AudioUtils::Denoiser(rate, channels, denoiserMix_,
                                             denoiserModelPath_.empty() ? nullptr : denoiserModelPath_.c_str(),
                                             denoiserVadGate_));
}

void AudioEntity::destroyDenoiser() { denoiser_.reset(); }

bool AudioEntity::createAgc(int32_t rate, int32_t channels, int32_t mode, int32_t minLevel, int32_t maxLevel,
                            int32_t compressionGainDb, bool enableLimiter, int32_t targetLevelDb) {
    destroyAgc();
    agc_.reset(new AudioUtils::Agc());
    // A refused gain control is removed again, so a non-null agc() means that init() succeeded.
    if (!agc_->init(rate, channels, mode, minLevel, maxLevel, compressionGainDb, enableLimiter, targetLevelDb)) {
        destroyAgc();
        return false;
    }
    return true;
}

void AudioEntity::destroyAgc() { agc_.reset(); }

bool AudioEntity::openSaveFile(const char *path) {
    closeSaveFile();
    // It holds what a microphone heard or a speaker played: readable by its
    // owner and group only, as packet captures are.
    RegularFileOpen opened;
    saveFile_ = platformOpenRegularFileStream(path, RegularFileAccess::writeTruncate, &opened, kSaveFileMode);
    // Stored whatever the outcome, so the text belongs to the latest attempt and not to an earlier
    // one.
    saveFileRefusal_ = opened.reason();
    return saveFile_ != nullptr;
}

void AudioEntity::closeSaveFile() {
    if (saveFile_ != nullptr) {
        fclose(saveFile_);
        // Clearing the pointer makes a second close harmless, which matters because both
        // openSaveFile() and the destructor close.
        saveFile_ = nullptr;
    }
}

void AudioEntity::createPowerWindow(size_t samples) {
    destroyPowerWindow();
    powerWindow_.reset(new PowerWindow());
    powerWindow_->capacity = samples;
    // A window of 0 samples still gets a one-element array, but its capacity stays 0 and
    // updatePowerWindow() then ignores all input.
    powerWindow_->ring.reset(new int16_t[samples > 0 ? samples : 1]());
}

void AudioEntity::destroyPowerWindow() { powerWindow_.reset(); }

void AudioEntity::resetPowerWindow() {
    if (!powerWindow_) return;
    powerWindow_->held = 0;
    powerWindow_->sumOfSquares = 0;
    powerWindow_->index = 0;
    memset(powerWindow_->ring.get(), 0, static_cast<size_t>(powerWindow_->capacity) * sizeof(int16_t));
}

// Keeps the sum of squares up to date without rescanning the ring. With capacity 3, the samples 1,
// 2, 3 give 14 and index wraps to 0; a following 4 replaces the 1 there, giving 14 - 1 + 16 = 29.
void AudioEntity::updatePowerWindow(const int16_t *samples, size_t n) {
    if (!powerWindow_ || samples == nullptr || n == 0 || powerWindow_->capacity == 0) return;
    PowerWindow &w = *powerWindow_;
    for (size_t i = 0; i < n; i++) {
        int64_t s = samples[i];
        if (w.held < w.capacity) {
            w.held += 1;
        } else {
            // Once the ring is full, index points at the oldest sample. Its square must be
            // subtracted before the slot is overwritten, or the sum would drift from the contents.
            int64_t old = w.ring[w.index];
            w.sumOfSquares -= old * old;
        }
        w.sumOfSquares += s * s;
        w.ring[w.index] = samples[i];
        w.index = (w.index + 1) % w.capacity;
    }
}

double AudioEntity::getMeanPower() {
    if (!powerWindow_ || powerWindow_->held == 0) return 0.0;
    // Divides by the samples held, not the capacity, so a partly filled window is not diluted: 3
    // and 4 in a window of 10 give 25 / 2 = 12.5. No square root is taken.
    return static_cast<double>(powerWindow_->sumOfSquares) / static_cast<double>(powerWindow_->held);
}
