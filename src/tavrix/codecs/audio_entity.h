#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "config/audio_device_descriptor.h"

class IAudioEntityNotification;

namespace AudioUtils {
class Agc;
class Denoiser;
class Resampler;
} // namespace AudioUtils

// Base of every audio object of the engine: capture and playback devices,
// encoders and decoders. Holds the device description, the engine's internal
// audio format, the buffer geometry, a use count, the optional processing
// units (converter, denoiser, gain control), an optional raw PCM save file and
// an optional sliding power window.
// No lock: setters run on the engine's thread before the device starts;
// faultTimeMs is atomic because device threads set it.
class AudioEntity {
public:
    AudioEntity();
    virtual ~AudioEntity();
    AudioEntity(const AudioEntity &) = delete;
    AudioEntity &operator=(const AudioEntity &) = delete;

    virtual void addUse();
    virtual void releaseUse();
    virtual int32_t getUseCount();
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual void mute();
    virtual void unmute();
    virtual void reset();
    // Called by the engine after reset; nothing to do for most entities.
    virtual void recapture();
    virtual int32_t defaultBufferCount();
    virtual int32_t defaultBufferMs();
    virtual void setBoostPercentage(int32_t percent);
    virtual int32_t getBoostPercentage();
    virtual void setChannels(int32_t channels);
    virtual int32_t getChannels();
    virtual void setSamplingRate(int32_t rate);
    virtual int32_t getSamplingRate();
    // ms <= 0 takes defaultBufferMs(). Returns the stored value.
    virtual int64_t setBufferMs(int32_t ms);
    virtual int64_t getBufferMs();
    // n < 1 takes defaultBufferCount().
    virtual void setBufferCount(int32_t n);
    virtual int64_t getBufferCount();
    virtual void setDirection(int32_t direction);
    virtual int32_t getDirection();
    virtual void setKeyTag(uint64_t tag);
    virtual uint64_t getKeyTag();
    virtual void setDeviceId(int32_t id);
    virtual int32_t getDeviceId();
    virtual void setInstanceId(int32_t id);
    virtual int32_t getInstanceId();
    virtual void setHardwareId(const char *id);
    virtual const char *getHardwareId();
    virtual void setDenoiseEnabled(bool enabled);
    virtual bool isDenoiseEnabled();
    // A null path empties the stored one.
    virtual void setDenoiserSettings(float mix, const char *modelPath, float vadGate);
    // Replaces any converter; its output buffer holds bufferMs of output.
    virtual void createResampler(int32_t fromRate, int32_t fromChannels, int32_t toRate, int32_t toChannels);
    virtual void destroyResampler();
    virtual void createDenoiser(int32_t rate, int32_t channels);
    virtual void destroyDenoiser();
    // False, and no gain control, when its settings are refused.
    virtual bool createAgc(int32_t rate, int32_t channels, int32_t mode, int32_t minLevel, int32_t maxLevel,
                           int32_t compressionGainDb, bool enableLimiter, int32_t targetLevelDb);
    virtual void destroyAgc();
    // Opens path to write the raw PCM save file, emptied: without waiting,
    // and only a regular file (a FIFO, a device, a directory or a socket is
    // refused, never written or truncated), never through another user's
    // link in a shared folder (platformOpenRegularFile). A file it makes is
    // mode 0640 less the umask: it holds audio. False when refused;
    // saveFileRefusal() then says why.
    virtual bool openSaveFile(const char *path);
    virtual void closeSaveFile();
    const std::string &saveFileRefusal() const { return saveFileRefusal_; }
    virtual void createPowerWindow(size_t samples);
    virtual void destroyPowerWindow();
    virtual void resetPowerWindow();
    virtual void updatePowerWindow(const int16_t *samples, size_t n);
    // Mean of the squares held; 0.0 without a window or samples.
    virtual double getMeanPower();
    bool hasPowerWindow() const { return powerWindow_ != nullptr; }

    const ConfigurationObjects::AudioDeviceDescriptor &descriptor() const { return descriptor_; }
    int32_t engineRate() const { return engineRate_; }
    int32_t engineChannels() const { return engineChannels_; }
    void setEngineFormat(int32_t rate, int32_t channels) {
        engineRate_ = rate;
        engineChannels_ = channels;
    }
    AudioUtils::Resampler *resampler() { return resampler_.get(); }
    int16_t *resampleBuffer() { return resampleBuffer_.get(); }
    uint64_t resampleBufferSamples() const { return resampleBufferSamples_; }
    AudioUtils::Denoiser *denoiser() { return denoiser_.get(); }
    AudioUtils::Agc *agc() { return agc_.get(); }
    float denoiserMix() const { return denoiserMix_; }
    const std::string &denoiserModelPath() const { return denoiserModelPath_; }
    float denoiserVadGate() const { return denoiserVadGate_; }
    FILE *saveFile() { return saveFile_; }
    IAudioEntityNotification *eventSink() const { return eventSink_; }
    void setEventSink(IAudioEntityNotification *sink) { eventSink_ = sink; }
    bool isStarting() const { return starting_; }
    void setStarting(bool starting) { starting_ = starting; }
    uint64_t faultTimeMs() const { return faultTimeMs_.load(); }
    void setFaultTimeMs(uint64_t ms) { faultTimeMs_.store(ms); }

protected:
    struct PowerWindow {
        uint64_t capacity = 0;
        uint64_t held = 0;
        int64_t sumOfSquares = 0;
        std::unique_ptr<int16_t[]> ring;
        uint64_t index = 0;
    };

    ConfigurationObjects::AudioDeviceDescriptor descriptor_;
    int32_t instanceId_ = 0;
    std::unique_ptr<AudioUtils::Resampler> resampler_;
    // Twice the samples needed, as the converter's scratch.
    std::unique_ptr<int16_t[]> resampleBuffer_;
    uint64_t resampleBufferSamples_ = 0;
    int64_t bufferMs_ = 0;
    int64_t bufferCount_ = 0;
    uint64_t deviceBlockSamples_ = 0;
    uint64_t engineBlockSamples_ = 0;
    int32_t engineRate_ = 0;
    int32_t engineChannels_ = 0;
    int32_t useCount_ = 0;
    std::unique_ptr<AudioUtils::Denoiser> denoiser_;
    std::unique_ptr<AudioUtils::Agc> agc_;
    bool denoiseEnabled_ = false;
    float denoiserMix_ = 1.0f;
    std::string denoiserModelPath_;
    float denoiserVadGate_ = 0.0f;
    uint64_t keyTag_ = 0;
    IAudioEntityNotification *eventSink_ = nullptr;
    FILE *saveFile_ = nullptr;
    std::string saveFileRefusal_;
    std::unique_ptr<PowerWindow> powerWindow_;
    bool starting_ = false;
    std::atomic<uint64_t> faultTimeMs_{0};
};
