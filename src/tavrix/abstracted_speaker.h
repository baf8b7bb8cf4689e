#pragma once

#include "tavrix/audio_output.h"

// The output the Engine hands out for every device that is not an
// application device: mixes its sources on the engine's 100 ms timer and
// pushes the mix into the device beneath it, restarting that device after a
// fault.
class AbstractedSpeaker : public AudioOutput {
public:
    // The device beneath, already in push mode; one reference is taken and
    // kept until destruction.
    virtual void setUnderlyingOutput(AudioOutput *device) = 0;
};
