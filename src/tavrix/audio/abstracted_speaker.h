#pragma once

#include <atomic>
#include <cstdint>

#include "tavrix/audio/audio_output.h"
#include "tavrix/audio/i_audio_source.h"
#include "tavrix/audio/i_high_res_timer_notification.h"

// The output the Engine hands out for every device that is not an
// application device. Every 100 ms core-timer tick (a task on "engineMainQ")
// it mixes its own sources and pushes the mix into the device beneath it,
// which runs in push mode. It registers itself as a (silent) source on that
// device, which opens it and keeps it from the inactivity stop, and restarts
// the device once a fault is more than 500 ms old.
class AbstractedSpeaker : public AudioOutput, public IHighResTimerNotification, public IAudioSource {
public:
    static constexpr uint64_t kTickNanos = 100000000;
    static constexpr uint64_t kFaultRestartMs = 500;
    // 100 ms of the largest engine format, 16000 Hz stereo.
    static constexpr uint32_t kMaxBlockSamples = 3200;

    ~AbstractedSpeaker() override;

    // The device beneath, already in push mode; one reference is taken and
    // kept until destruction.
    virtual void setUnderlyingOutput(AudioOutput *device);
    AudioOutput *underlyingOutput() const { return underlying_; }

    bool startDevice() override;
    void stopDevice() override;
    // The mix is pushed by the tick itself: nothing waits for it.
    void onAudioPolled(uint32_t, uint64_t, uint64_t) override {}

    void onTimerTickBegin(uint64_t, uint64_t) final {}
    void onTimerTick(uint64_t intervalNanos, uint64_t tick) override;
    void onTimerTickEnd(uint64_t, uint64_t) final {}
    // The engine's own reference keeps it alive while registered.
    void timerAddRef() override {}
    void timerRelease() override {}
    bool hasTickBoundaries() const override { return false; }

    // The face on the device beneath delivers nothing.
    void getMixParameters(bool *, int *, int *, int *) override {}
    unsigned pollSourceAudio(int16_t *, unsigned, bool) override { return 0; }

    bool isRunning() const { return running_.load(); }
    uint32_t blockSamples() const { return blockSamples_; }

private:
    void close();

    std::atomic<bool> running_{false};
    AudioOutput *underlying_ = nullptr;
    int16_t block_[kMaxBlockSamples] = {};
    uint32_t blockSamples_ = 0;
};
