#pragma once

#include <cstdint>

#include "tavrix/audio/audio_device_info.h"
#include "tavrix/audio/audio_input.h"

// An input the host application serves: the host hands captured samples in
// through tavrixAudioDeviceWriteBuffer and is started and stopped through its
// device control function (3 start, 4 stop, 2 destroy the instance).
class ApplicationMicrophone : public AudioInput {
public:
    ~ApplicationMicrophone() override;

    virtual void setDeviceCtlFunc(AudioDeviceControlFn controlFn);
    // Runs on "engineMainQ". Converts to the engine format when the host's
    // format differs (at most the converter's buffer, bufferMs of engine
    // audio, per write; the rest is dropped) and feeds the subscribed
    // targets; returns count.
    virtual uint32_t writeBuffer(const int16_t *samples, uint32_t count);

    bool start() override;
    void stop() override;

private:
    void requestControl(int32_t request);

    AudioDeviceControlFn deviceCtlFunc_ = nullptr;
};
