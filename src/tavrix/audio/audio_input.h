#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/reference_counted_object.h"
#include "tavrix/codecs/audio_entity.h"

class IAudioEngine;
class IAudioCapturedNotification;
class IEncoder;

namespace AudioUtils {
class Vad;
} // namespace AudioUtils

namespace ConfigurationObjects {
class EnginePolicyAudio;
} // namespace ConfigurationObjects

// Base of every capture device. A device only hands in blocks of PCM in the
// engine format (notifyTargets, from its own thread); the block is copied into
// a pooled buffer and the processing chain (denoiser, voice activity, gain
// control) and the encoders run in a "notifyTargets" task on "engineMainQ".
// Targets asking for the same codec setup (codec, framing, block count) share
// one encoder whose packets go to all of them.
//
// The Engine creates inputs through its device makers (EngineFactories),
// shares one per device id between its users (AudioEntity's use count),
// starts it for its first capture target and stops it when the last one
// leaves. Everything except notifyTargets runs on "engineMainQ", so the
// encoder list needs no lock.
class AudioInput : public AudioEntity, public ReferenceCountedObject {
public:
    AudioInput();
    ~AudioInput() override;

    // Common preparation every device runs first from its own start: the
    // denoiser when enabled, and a converter when the device format differs
    // from the engine's. Always true.
    bool start() override;
    void stop() override;
    // Whether the engine keeps the input open for a while after its last
    // target left (the policy's delayedMicrophoneClosureSecs), so that a
    // transmit begun soon after starts at once instead of opening the device
    // again.
    virtual bool keptOpenWhenUnused() const { return true; }

    // The owner engine: payload-type registry, input buffer pool, audio
    // policy and main queue.
    virtual void setEngine(IAudioEngine *engine);
    IAudioEngine *getEngine() const { return engine_; }
    // Not owned: the engine keeps the detector alive while it is set.
    virtual void setVad(AudioUtils::Vad *vad) { vad_ = vad; }
    virtual AudioUtils::Vad *getVad() { return vad_; }
    // Adds the target (its encoder shared with targets asking for the same
    // codec setup). Returns the number of subscribed targets; *added is false
    // for a target already subscribed; *failed is true when no encoder could
    // be made for it (the target is then not subscribed).
    virtual uint64_t subscribe(IAudioCapturedNotification *target, bool *added, bool *failed);
    // Returns the number of targets left; *removed tells whether it was one.
    virtual uint64_t unsubscribe(IAudioCapturedNotification *target, bool *removed);
    virtual void unsubscribeAll();
    // The engine's audio policy; needs an engine.
    virtual const ConfigurationObjects::EnginePolicyAudio &getAudioPolicy();

    // The devices' entry point, any thread: count samples in the engine
    // format. Dropped silently when the pool has no buffer or the queue
    // refuses the task.
    void notifyTargets(const int16_t *samples, size_t count);

    // The chain itself, as the "notifyTargets" task runs it; runs on
    // engineMainQ. Works in place on the samples.
    void processCapturedBlock(int16_t *samples, size_t count);

    // Distinct encoders in use (one per codec setup).
    size_t encoderCount() const { return encoders_.size(); }

private:
    struct Subscriber {
        IAudioCapturedNotification *target;
        bool accepted;
    };
    struct EncoderEntry {
        uint32_t codecId = 0;
        int32_t framingMs = 0;
        int32_t blockCount = 0;
        std::unique_ptr<IEncoder> encoder;
        std::vector<Subscriber> targets;
    };
    static constexpr size_t kEncodeScratchBytes = 4096;

    void deleteEncoder(EncoderEntry &entry);

    IAudioEngine *engine_ = nullptr;
    std::vector<std::unique_ptr<EncoderEntry>> encoders_;
    uint64_t subscriptionCount_ = 0;
    uint8_t encodeScratch_[kEncodeScratchBytes] = {};
    AudioUtils::Vad *vad_ = nullptr;
};
