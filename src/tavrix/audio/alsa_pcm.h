#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "tavrix/audio/device_pacer.h"

typedef struct _snd_pcm snd_pcm_t;

class AudioEntity;

// One open ALSA PCM in the devices' format: S16_LE, interleaved, the given
// rate and channels, periods of periodMs and periodCount of them in the
// device's ring. Shared by the ALSA speaker and microphone; failures are
// logged under the owner's tag, naming the ALSA call that failed. Used by one
// thread at a time (the owner opens and closes around its worker).
class AlsaPcm {
public:
    // How long a worker waits for the device before it looks at its own
    // state again, so that a stop never waits on a stalled device.
    static constexpr int32_t kReadyWaitMs = 100;

    AlsaPcm(const char *tag, bool capture) : tag_(tag), capture_(capture) {}
    ~AlsaPcm();
    AlsaPcm(const AlsaPcm &) = delete;
    AlsaPcm &operator=(const AlsaPcm &) = delete;

    // The ALSA PCM name a hardware id stands for: empty or "-1" is
    // "default", anything else is a PCM name such as "hw:1,0" or "null".
    static std::string pcmNameFor(const char *hardwareId);

    // Sends alsa-lib's own diagnostics to the process log (debug level)
    // instead of stderr; idempotent, any thread.
    static void routeLibraryMessages();

    // Opens and configures the PCM; false (logged, nothing left open) on any
    // failure. Logs "using specified hardware id '%s'" for an explicit id.
    bool open(const char *hardwareId, int32_t rate, int32_t channels, int32_t periodMs, int32_t periodCount);
    // The same for an audio device: computes its engine and device block
    // sizes (bufferMs of each format), logs "opening: count=%d, ms=%d,
    // lag=%d" and opens the hardware id in the entity's own format with
    // bufferCount periods of bufferMs.
    bool openFor(AudioEntity &entity, uint64_t *engineBlockSamples, uint64_t *deviceBlockSamples);
    void close();
    bool isOpen() const { return pcm_ != nullptr; }

    // Waits at most timeoutMs for room (playback) or data (capture).
    // true: go on with the transfer (also after a recovered xrun); false with
    // *failed unset: time-out; *failed set: the device is unusable.
    bool waitReady(int32_t timeoutMs, bool *failed);
    // Writes (playback) or reads (capture) all frames of the interleaved
    // block; xruns and suspends are recovered (snd_pcm_recover) and the rest
    // of the block retried. False (logged with the failing call) when the
    // device cannot go on.
    bool transferAll(int16_t *samples, uint64_t frames);
    // Starts a capture PCM; false (logged "snd_pcm_start failed") on failure.
    bool startCapture();

    // A worker calls this before its first transfer of blocks of
    // `blockFrames`, then holdToRealTime after each transfer: on a device
    // that never blocks it sleeps (in steps of at most kReadyWaitMs, asking
    // shouldEnd between them) until real time has caught up with the frames
    // transferred, so such a device cannot hold a CPU.
    void beginPacing(uint64_t blockFrames);
    void holdToRealTime(const std::function<bool()> &shouldEnd);

    // Starts a device worker: on the audio clock, so ThreadClass::realTime,
    // which needs privileges most processes lack; without them the worker
    // runs in the normal class without a word. False, logged under the
    // device's tag, when the system gives no thread.
    bool startWorker(std::thread &worker, const char *name, std::function<void()> body);

    uint64_t bufferFrames() const { return bufferFrames_; }

private:
    static constexpr int kMaxRecoveriesPerBlock = 8;

    bool recover(int err, const char *call);

    const char *tag_;
    bool capture_;
    snd_pcm_t *pcm_ = nullptr;
    int32_t channels_ = 1;
    int32_t rate_ = 1;
    uint64_t bufferFrames_ = 0;
    DevicePacer pacer_;
    // Time spent waiting in and transferring to the device since the last
    // completed transfer.
    DevicePacer::Clock::duration timeInDevice_{};
};
