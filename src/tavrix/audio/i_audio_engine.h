#pragma once

#include <cstddef>
#include <cstdint>

class IHighResTimerNotification;
class ReferencedBuffer;
class RtpPayloadManager;
class TaskExecutor;
namespace ConfigurationObjects {
class EnginePolicy;
}

// What an audio device uses of the engine that made it: the policy, the
// engine's queue, its payload types, its input buffers and its core timers.
// The Engine, an area above, implements it and hands itself to each device
// through setEngine; a device sees nothing else of it.
class IAudioEngine {
public:
    virtual ~IAudioEngine() = default;
    // Read-only after setPolicy.
    virtual const ConfigurationObjects::EnginePolicy &policy() const = 0;
    virtual TaskExecutor &engineMainQ() = 0;
    virtual RtpPayloadManager *getRtpPayloadManager() = 0;
    // A pooled copy of the samples, or null when the pool refuses.
    virtual ReferencedBuffer *allocateInputAudioBuffer(const int16_t *samples, size_t sampleCount) = 0;
    // The engine's shared timer of that period; ticks run on engineMainQ.
    // False, nothing registered, when the engine is not running or the
    // timer's thread cannot be had: whatever needed the ticks fails.
    virtual bool registerForHighResolutionTimer(IHighResTimerNotification *registrant, uint64_t periodNanos) = 0;
    // Tells the two refusals apart: a refusal while the engine runs is a
    // timer without a thread, which the caller reports; one while it does
    // not is a stop racing the request, which the stop reports.
    virtual bool isRunning() const = 0;
    virtual void unregisterFromHighResolutionTimer(IHighResTimerNotification *registrant, uint64_t periodNanos) = 0;
    // A registrant with nothing to do on its ticks says so (idle) and is
    // skipped, without being called, until it says otherwise; it stays
    // registered. Thousands of quiet registrants thus cost a tick nothing.
    virtual void setHighResolutionTimerIdle(IHighResTimerNotification *, uint64_t, bool) {}
};
