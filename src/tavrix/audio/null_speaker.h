#pragma once

#include <atomic>
#include <cstdint>

#include "tavrix/audio/audio_output.h"
#include "tavrix/audio/i_high_res_timer_notification.h"

// The output of the engine's built-in device, which has no sound hardware:
// every 100 ms core-timer tick (a task on "engineMainQ") it mixes 800
// samples from its sources and discards them, so the sources keep draining.
// While registered on the timer the timer holds a reference on it.
class NullSpeaker : public AudioOutput, public IHighResTimerNotification {
public:
    static constexpr uint64_t kTickNanos = 100000000;
    static constexpr uint32_t kBlockSamples = 800;

    ~NullSpeaker() override;

    bool startDevice() override;
    void stopDevice() override;
    // The mix is discarded: nothing waits for it.
    void onAudioPolled(uint32_t, uint64_t, uint64_t) override {}

    void onTimerTickBegin(uint64_t, uint64_t) final {}
    void onTimerTick(uint64_t intervalNanos, uint64_t tick) override;
    void onTimerTickEnd(uint64_t, uint64_t) final {}
    void timerAddRef() override { addRef(); }
    void timerRelease() override { release(); }
    bool hasTickBoundaries() const override { return false; }

    bool isRunning() const { return running_.load(); }

private:
    void close();

    std::atomic<bool> running_{false};
};
