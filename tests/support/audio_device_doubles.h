/*
 * Replaces audio hardware with objects a test can script and inspect: flags set beforehand decide
 * what start and subscribe answer, and public fields show afterwards what was called. InputDouble
 * and OutputDouble supply the overrides shared by whichever device interface they derive from, and
 * the derived doubles add the calls peculiar to one kind. AudioDeviceMakers::install puts them
 * behind the factories of an EngineFactories, so that whoever calls a factory gets a double the
 * test can also reach. Samples given to ApplicationMicrophoneDouble::writeBuffer go straight to
 * the subscribed targets, on the caller's thread.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavrix/audio/abstracted_speaker.h"
#include "tavrix/audio/application_microphone.h"
#include "tavrix/audio/application_speaker.h"
#include "tavrix/audio/audio_input.h"
#include "tavrix/audio/audio_output.h"
#include "tavrix/audio/file_microphone.h"
#include "tavrix/audio/i_audio_captured_notification.h"
#include "tavrix/audio/null_speaker.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/engine_factories.h"

// Audio devices for Engine tests. They keep what the Engine set on them and
// count starts and stops; the use count is AudioEntity's own. The Engine calls
// them on engineMainQ; a test reads them after a barrier task on that queue.

// A capture target that asks for a codec setup and keeps the samples it was
// shown (with the thread they came on), the packets it was given and what its
// encoder reported. It answers `accept` to every pre-encode question.
class CaptureTargetDouble : public IAudioCapturedNotification {
public:
    bool onAudioCapturePreEncode(const int16_t *samples, uint32_t count, int32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        received.insert(received.end(), samples, samples + count);
        deliveryThread = std::this_thread::get_id();
        return accept;
    }
    // Only the size is kept, so packets() lists packet lengths in order of arrival.
    void onAudioCaptured(const uint8_t *, uint32_t byteCount, uint32_t, int32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        packetBytes.push_back(byteCount);
    }
    uint32_t getRequestedEncoder() override { return requestedEncoder; }
    int32_t getRequestedFramingMs() override { return requestedFramingMs; }
    int32_t getRequestedBlockCount() override { return requestedBlockCount; }
    bool getRequestedDtx() override { return false; }
    void onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t framingMs, uint16_t blockCount, double) override {
        providedFramingMs = framingMs;
        providedBlockCount = blockCount;
    }

    // Returns a copy made under the lock, so the caller can walk through it while more samples
    // arrive.
    std::vector<int16_t> samples() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received;
    }
    std::vector<uint32_t> packets() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return packetBytes;
    }

    uint32_t requestedEncoder = 1;
    int32_t requestedFramingMs = 20;
    int32_t requestedBlockCount = 0;
    // Atomic because a test sets it without the lock, possibly while samples are being delivered.
    std::atomic<bool> accept{false};
    std::thread::id deliveryThread;
    // A report carries unsigned values, so -1 can only mean that none has come yet.
    int32_t providedFramingMs = -1;
    int32_t providedBlockCount = -1;

private:
    mutable std::mutex mutex_;
    std::vector<int16_t> received;
    std::vector<uint32_t> packetBytes;
};

template <class Base> class InputDouble : public Base {
public:
    bool start() override {
        // Counted even when the start is refused: with startResult false, one call leaves starts
        // at 1 and running false.
        ++starts;
        running = startResult;
        return startResult;
    }
    void stop() override {
        ++stops;
        running = false;
    }
    // The cast is unchecked, so the object passed must really be an Engine.
    void setEngine(IAudioEngine *e) override { engine = static_cast<Engine *>(e); }
    // Returns the number of targets after the call. The first subscription of a target gives 1
    // with *added true; the same target again gives 1 with *added false, and *failed stays false
    // both times.
    uint64_t subscribe(IAudioCapturedNotification *target, bool *added, bool *failed) override {
        *failed = failSubscribe;
        *added = false;
        if (failSubscribe) return targets.size();
        if (std::find(targets.begin(), targets.end(), target) == targets.end()) {
            targets.push_back(target);
            *added = true;
        }
        return targets.size();
    }
    uint64_t unsubscribe(IAudioCapturedNotification *target, bool *removed) override {
        auto it = std::find(targets.begin(), targets.end(), target);
        *removed = it != targets.end();
        // Erasing end() is undefined, so an unknown target leaves the list and the returned count
        // as they were.
        if (*removed) targets.erase(it);
        return targets.size();
    }

    Engine *engine = nullptr;
    // Borrowed pointers: a target must unsubscribe before it is destroyed, or writeBuffer would
    // call into freed memory.
    std::vector<IAudioCapturedNotification *> targets;
    bool startResult = true;
    bool failSubscribe = false;
    bool running = false;
    int starts = 0;
    int stops = 0;
};

using MicrophoneDouble = InputDouble<AudioInput>;

class ApplicationMicrophoneDouble : public InputDouble<ApplicationMicrophone> {
public:
    void setDeviceCtlFunc(AudioDeviceControlFn fn) override { controlFn = fn; }
    // Feeds every target, as the real device's chain does.
    uint32_t writeBuffer(const int16_t *samples, uint32_t count) override {
        // The targets' answers are ignored and the full count is reported as taken, even with no
        // target. A target must not subscribe or unsubscribe from inside this call, since that
        // changes the vector being walked.
        for (IAudioCapturedNotification *target : targets) target->onAudioCapturePreEncode(samples, count, 0);
        return count;
    }
    AudioDeviceControlFn controlFn = nullptr;
};

class FileMicrophoneDouble : public InputDouble<FileMicrophone> {
public:
    void setFilePath(const std::string &path) override { filePath = path; }
    // Succeeds for whatever path was set, so tests need no real file.
    bool checkFile() override { return true; }
    void setRepeat(bool forever, int32_t count) override {
        repeatForever = forever;
        repeatCount = count;
    }
    std::string filePath;
    bool repeatForever = false;
    int32_t repeatCount = 0;
};

template <class Base> class OutputDouble : public Base {
public:
    // Unlike an input's, an output's start cannot be made to fail and is not counted.
    bool start() override { return true; }
    void stop() override { ++stops; }
    void setEngine(IAudioEngine *e) override { engine = static_cast<Engine *>(e); }
    void checkInactivity() override { ++inactivityChecks; }
    void setPushMode(bool on) override { pushMode = on; }
    bool startDevice() override { return true; }
    void stopDevice() override {}

    Engine *engine = nullptr;
    bool pushMode = false;
    int stops = 0;
    int inactivityChecks = 0;
};

using SpeakerDouble = OutputDouble<AudioOutput>;
using NullSpeakerDouble = OutputDouble<NullSpeaker>;

class AbstractedSpeakerDouble : public OutputDouble<AbstractedSpeaker> {
public:
    ~AbstractedSpeakerDouble() override {
        // Gives back the reference taken in setUnderlyingOutput; the pointer is null when no
        // device was set.
        if (underlying != nullptr) underlying->release();
    }
    void setUnderlyingOutput(AudioOutput *device) override {
        // The reference keeps the device alive for as long as this double points to it, so device
        // must not be null.
        device->addRef();
        underlying = device;
    }
    AudioOutput *underlying = nullptr;
};

class ApplicationSpeakerDouble : public OutputDouble<ApplicationSpeaker> {
public:
    void setDeviceCtlFunc(AudioDeviceControlFn fn) override { controlFn = fn; }
    // Plays a ramp 1, 2, 3 ... of the asked length.
    uint32_t readBuffer(int16_t *buffer, uint32_t count) override {
        // Each call begins again at 1, so a count of 3 writes 1, 2, 3. No sample is 0 within the
        // first 32767, which tells played audio from a zeroed buffer.
        for (uint32_t i = 0; i < count; ++i) buffer[i] = static_cast<int16_t>(i + 1);
        reads.fetch_add(1);
        return count;
    }
    AudioDeviceControlFn controlFn = nullptr;
    std::atomic<int> reads{0};
};

// The Engine's device makers for tests: every device made is kept (one
// reference) so that tests can look at devices the Engine let go, and every
// maker counts its calls. With a kind switched off its maker stays empty.
class AudioDeviceMakers {
public:
    AudioDeviceMakers() = default;
    // A copy would release the same devices a second time, and the installed makers point to this
    // one object.
    AudioDeviceMakers(const AudioDeviceMakers &) = delete;
    AudioDeviceMakers &operator=(const AudioDeviceMakers &) = delete;
    ~AudioDeviceMakers() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Drops only this object's own reference; a device that someone else still holds lives on.
        for (ReferenceCountedObject *device : kept_) device->release();
    }

    // The makers capture this, so this object must outlive every call through the factories.
    // withNative is read here only, so it must be set before; changing it later has no effect.
    void install(EngineFactories &factories) {
        if (withNative) {
            factories.makeNativeMicrophone = [this] { return keep(microphones, new MicrophoneDouble); };
            factories.makeNativeSpeaker = [this] { return keep(speakers, new SpeakerDouble); };
        }
        factories.makeApplicationMicrophone = [this] {
            return keep(applicationMicrophones, new ApplicationMicrophoneDouble);
        };
        factories.makeFileMicrophone = [this] { return keep(fileMicrophones, new FileMicrophoneDouble); };
        factories.makeApplicationSpeaker = [this] { return keep(applicationSpeakers, new ApplicationSpeakerDouble); };
        factories.makeNullSpeaker = [this] { return keep(nullSpeakers, new NullSpeakerDouble); };
        factories.makeAbstractedSpeaker = [this] { return keep(abstractedSpeakers, new AbstractedSpeakerDouble); };
    }

    bool withNative = true;
    // These lists hold devices in the order they were made, so the size is the number of calls to
    // that maker. The pointers stay valid until this object goes, through the references in kept_.
    std::vector<MicrophoneDouble *> microphones;
    std::vector<SpeakerDouble *> speakers;
    std::vector<ApplicationMicrophoneDouble *> applicationMicrophones;
    std::vector<FileMicrophoneDouble *> fileMicrophones;
    std::vector<ApplicationSpeakerDouble *> applicationSpeakers;
    std::vector<NullSpeakerDouble *> nullSpeakers;
    std::vector<AbstractedSpeakerDouble *> abstractedSpeakers;

private:
    // Takes this object's reference before the caller gets the device, so a later release by the
    // caller cannot destroy it. The device goes into two lists: the typed one for tests to read,
    // and kept_ for the destructor to release.
    template <class T> T *keep(std::vector<T *> &made, T *device) {
        std::lock_guard<std::mutex> lock(mutex_);
        device->addRef();
        kept_.push_back(device);
        made.push_back(device);
        return device;
    }

    std::mutex mutex_;
    std::vector<ReferenceCountedObject *> kept_;
};
