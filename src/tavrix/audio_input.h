#pragma once

#include <cstdint>

#include "foundation/reference_counted_object.h"
#include "tavrix/audio_entity.h"

class Engine;
class IAudioCapturedNotification;

// Base of every capture device. The Engine creates inputs through its device
// makers (EngineFactories), shares one per device id between its users
// (AudioEntity's use count), starts it for its first capture target and
// stops it when the last one leaves. Every operation below is called on
// "engineMainQ".
class AudioInput : public AudioEntity, public ReferenceCountedObject {
public:
    // The owner engine: payload-type registry, input buffer pool, audio
    // policy and main queue.
    virtual void setEngine(Engine *engine) = 0;
    // Adds the target (its encoder shared with targets asking for the same
    // codec setup). Returns the number of subscribed targets; *added is false
    // for a target already subscribed; *failed is true when no encoder could
    // be made for it (the target is then not subscribed).
    virtual uint64_t subscribe(IAudioCapturedNotification *target, bool *added, bool *failed) = 0;
    // Returns the number of targets left; *removed tells whether it was one.
    virtual uint64_t unsubscribe(IAudioCapturedNotification *target, bool *removed) = 0;
};
