#pragma once

#include <cstdint>

#include "tavrix/audio_output.h"
#include "tavrix/engine_factories.h"

// An output the host application serves: the host reads the engine's mix out
// through tavrixAudioDeviceReadBuffer and is started and stopped through its
// device control function.
class ApplicationSpeaker : public AudioOutput {
public:
    virtual void setDeviceCtlFunc(AudioDeviceControlFn controlFn) = 0;
    // Runs on the host's thread and waits for the mix, which runs on
    // "engineMainQ": the samples written into `buffer`, 0 when not running.
    virtual uint32_t readBuffer(int16_t *buffer, uint32_t count) = 0;
};
