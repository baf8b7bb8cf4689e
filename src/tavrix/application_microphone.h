#pragma once

#include <cstdint>

#include "tavrix/audio_input.h"
#include "tavrix/engine_factories.h"

// An input the host application serves: the host hands captured samples in
// through tavrixAudioDeviceWriteBuffer and is started and stopped through its
// device control function.
class ApplicationMicrophone : public AudioInput {
public:
    virtual void setDeviceCtlFunc(AudioDeviceControlFn controlFn) = 0;
    // Runs on "engineMainQ". Converts to the engine format when needed and
    // feeds the subscribed targets; returns `count`.
    virtual uint32_t writeBuffer(const int16_t *samples, uint32_t count) = 0;
};
