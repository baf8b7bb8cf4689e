#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/reference_counted_object.h"
#include "tavrix/codecs/audio_entity.h"

class IAudioEngine;
class IAudioSource;
class IMonotonicClock;
class TaskExecutor;

namespace ConfigurationObjects {
class EnginePolicyAudio;
} // namespace ConfigurationObjects

// Base of every playback device. Decoded audio reaches an output through the
// IAudioSource objects registered on it; when the device needs its next block
// it calls pollIntoV2, and the output either mixes all its sources into the
// block (mixSources, in a "pollIntoV2" task on "engineMainQ") or, in push
// mode, hands out what another output pushed into it. The first source opens
// the device; a device left without sources for more than 5000 ms is stopped
// by the engine's housekeeping (checkInactivity).
//
// The source list is guarded by one mutex held for a whole mix pass: once
// removeSource or removeAllSources has returned, the output never calls that
// source again, whichever thread mixes. Sources must therefore not add or
// remove sources of the same output from inside their own poll.
class AudioOutput : public AudioEntity, public ReferenceCountedObject {
public:
    AudioOutput();
    ~AudioOutput() override;

    // Common preparation every startDevice runs first: empties the push
    // buffer and sizes it to half a second of engine audio, clears the fault
    // time, sets starting. Always true.
    bool start() override;
    // The engine's stop: shutdown (a warning when sources remain).
    void stop() override;
    // Outputs refuse level changes; the refusal is only logged.
    void mute() override;
    void unmute() override;
    virtual bool setVolumeLevels(int32_t leftPercent, int32_t rightPercent);

    // Runs on engineMainQ (housekeeping): shuts the device down once it has
    // had no source for more than 5000 ms.
    virtual void checkInactivity();
    virtual void setEngine(IAudioEngine *engine);
    virtual IAudioEngine *getEngine() { return engine_; }
    // The engine's audio policy; needs an engine.
    virtual const ConfigurationObjects::EnginePolicyAudio &getAudioPolicy();

    // Any thread (the engine calls them on engineMainQ). The first source
    // opens the device; a source already registered changes nothing.
    virtual void addSource(IAudioSource *source);
    virtual void removeSource(IAudioSource *source);
    virtual void removeAllSources();
    size_t sourceCount();

    // Completion of pollIntoV2 (and of every mixSources): count samples are
    // in the block. Devices that wait for their block override it.
    virtual void onAudioPolled(uint32_t count, uint64_t context1, uint64_t context2);
    virtual bool startDevice() = 0;
    virtual void stopDevice() = 0;
    virtual bool restartDevice();

    // Device thread: asks for the next count samples into dst. The answer
    // comes through onAudioPolled, at once in push mode, else from a task on
    // engineMainQ; dst must stay valid until then.
    virtual void pollIntoV2(int16_t *dst, uint32_t count, uint64_t context1, uint64_t context2);
    // Mixes every source into dst[0..n) in the engine format, runs the
    // output's processing and reports through onAudioPolled. Returns n after
    // gain control (which may hold samples back).
    virtual uint32_t mixSources(int16_t *dst, uint32_t n, uint64_t context1, uint64_t context2);

    // Push mode: the device plays what another output pushes into it instead
    // of mixing its own sources. Set on the device beneath an
    // AbstractedSpeaker, before it starts.
    virtual void setPushMode(bool on) { pushMode_ = on; }
    bool isPushMode() const { return pushMode_; }
    // Any thread. Appends samples to the push buffer, dropping the oldest
    // held samples to make room; only the newest capacity samples of an
    // oversized push are kept.
    void pushAudio(const int16_t *samples, size_t count);
    size_t pushedSamples();
    // Cancels this output's queued tasks, closes the device, forgets the
    // last removal and empties the push buffer.
    void shutdown();

    // The clock of the inactivity stop and of fault times. Null (the
    // default) is the system's steady clock. Set before use.
    void setClock(IMonotonicClock *clock) { clock_ = clock; }
    uint64_t nowMs();

private:
    TaskExecutor *mainQueue();

    IAudioEngine *engine_ = nullptr;
    IMonotonicClock *clock_ = nullptr;
    std::mutex sourcesMutex_;
    std::vector<IAudioSource *> sources_;
    uint64_t lastSourceRemovedMs_ = 0;
    std::vector<int16_t> mixScratch_;
    bool pushMode_ = false;
    std::mutex pushMutex_;
    std::vector<int16_t> pushBuffer_;
    size_t pushCapacity_ = 0;
};
