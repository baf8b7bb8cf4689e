#pragma once

#include "foundation/reference_counted_object.h"
#include "tavrix/audio_entity.h"

class Engine;

// Base of every playback device. The Engine creates outputs through its
// device makers (EngineFactories), shares one per device id between its users
// (AudioEntity's use count) and stops it when the last user releases it.
// Every operation below is called on "engineMainQ".
class AudioOutput : public AudioEntity, public ReferenceCountedObject {
public:
    virtual void setEngine(Engine *engine) = 0;
    // Stops the device when it has had no source for more than 5000 ms.
    virtual void checkInactivity() = 0;
    // Push mode: the device plays what another output pushes into it instead
    // of mixing its own sources. Set on the device beneath an
    // AbstractedSpeaker, before it starts.
    virtual void setPushMode(bool on) = 0;
};
