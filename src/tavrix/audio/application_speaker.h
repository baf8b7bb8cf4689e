#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/tavrix_semaphore.h"
#include "tavrix/audio/audio_device_info.h"
#include "tavrix/audio/audio_output.h"

// An output the host application serves: the host reads the engine's mix out
// through tavrixAudioDeviceReadBuffer and is started and stopped through its
// device control function (3 start, 4 stop, 2 destroy the instance).
//
// The mix is made on "engineMainQ" into the speaker's own block and copied
// into the host's buffer by the reading thread while it waits, so a mix task
// that outlives the read (after a stop) never writes into host memory.
class ApplicationSpeaker : public AudioOutput {
public:
    ~ApplicationSpeaker() override;

    virtual void setDeviceCtlFunc(AudioDeviceControlFn controlFn);
    // The host's thread: waits for the next mix of count samples and copies
    // it into buffer. Returns the samples written; 0 when not running, when
    // faulted, when stopped while waiting, or while an earlier mix is still
    // under way. One read at a time per speaker.
    virtual uint32_t readBuffer(int16_t *buffer, uint32_t count);
    void onAudioPolled(uint32_t count, uint64_t context1, uint64_t context2) override;

    // Running even while the host's start request is in progress, so a read
    // it makes from inside that request is served; a refused start leaves the
    // speaker silent.
    bool startDevice() override;
    void stopDevice() override;

private:
    void requestControl(int32_t request);

    AudioDeviceControlFn deviceCtlFunc_ = nullptr;
    std::atomic<bool> running_{false};
    std::mutex readMutex_;
    std::vector<int16_t> block_;
    std::atomic<bool> pollOutstanding_{false};
    std::atomic<uint32_t> polledCount_{0};
    TavrixSemaphore polled_;
};
