// Audio inputs and outputs of the Engine: groups and recordings ask for the
// capture input or playback output of a registry device id; the Engine makes
// the device once through its device makers, shares it between every user of
// that id, starts inputs for their first capture target, keeps microphones
// open for a while after their last target left, and stops every device when
// it stops. The host's application devices exchange samples through the two
// buffer calls, from the host's own threads.
#include "tavrix/engine/engine.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include <strings.h>

#include "foundation/system_monotonic_clock.h"
#include "foundation/utils_env.h"
#include "foundation/utils_files.h"
#include "foundation/utils_time.h"
#include "tavrix/audio/abstracted_speaker.h"
#include "tavrix/audio/application_microphone.h"
#include "tavrix/audio/application_speaker.h"
#include "tavrix/audio/audio_input.h"
#include "tavrix/audio/audio_output.h"
#include "tavrix/audio/file_microphone.h"
#include "tavrix/audio/i_audio_captured_notification.h"
#include "tavrix/audio/null_speaker.h"
#include "tavrix/engine/engine_log.h"

namespace {

// These two are compared with the registry descriptor's direction cast to int32_t, so they must
// keep the numbers that the descriptor's direction uses.
constexpr int32_t kInputDirection = 1;
constexpr int32_t kOutputDirection = 2;
constexpr int32_t kCreateInstance = 1;

// A new device with a reference count of 0 that will not be kept: one
// reference taken and dropped deletes it through its own release path.
void discard(ReferenceCountedObject *device) {
    // Null is accepted so that callers need no check. The addRef has to come first: the count
    // starts at 0, and only a release that brings it back down from 1 runs the deletion.
    if (device == nullptr) return;
    device->addRef();
    device->release();
}

// The application's instance for a new device, or 0 (logged) when it gives none.
int32_t createInstance(AudioDeviceControlFn controlFn, int32_t deviceId) {
    // A device registered without a control function cannot make an instance, so it gives the same
    // 0 as a refusal and callers have one failure value to test.
    if (controlFn == nullptr) return 0;
    // The control function reports failure with anything below 1: a reply of -3 or 0 becomes 0
    // here, while 4 is passed on as instance 4.
    const int32_t instance = controlFn(static_cast<uint16_t>(deviceId), 0, kCreateInstance, 0);
    return instance < 1 ? 0 : instance;
}

}  // namespace

// ---- device holder ----

Engine::HeldAudioDevice::HeldAudioDevice(AudioEntity *device, ReferenceCountedObject *reference)
    : device_(device), reference_(reference) {
    // Both pointers refer to one object: device_ is the view used for calls, reference_ the view
    // used for counting. The holder takes exactly one reference here and gives it back in its
    // destructor or when it is assigned over.
    if (reference_ != nullptr) reference_->addRef();
}

// Moving hands the existing reference over, so the count does not change. That lets holders move
// into the due and released vectors without touching the device's lifetime.
Engine::HeldAudioDevice::HeldAudioDevice(HeldAudioDevice &&other) noexcept
    : device_(other.device_), reference_(other.reference_) {
    // The source is emptied so that its destructor finds a null reference_ and does not release
    // the reference that now belongs to this holder.
    other.device_ = nullptr;
    other.reference_ = nullptr;
}

// The reference held so far is dropped before the new one is taken over, so assigning may delete
// the device this holder had.
Engine::HeldAudioDevice &Engine::HeldAudioDevice::operator=(HeldAudioDevice &&other) noexcept {
    // Without this test, a self-assignment would release the reference and then null both
    // pointers, losing the device.
    if (this != &other) {
        if (reference_ != nullptr) reference_->release();
        device_ = other.device_;
        reference_ = other.reference_;
        other.device_ = nullptr;
        other.reference_ = nullptr;
    }
    return *this;
}

Engine::HeldAudioDevice::~HeldAudioDevice() {
    // A moved-from holder has a null reference_ and releases nothing. For the others this may be
    // the last reference, so the point where a holder dies is the point where a device can be
    // deleted.
    if (reference_ != nullptr) reference_->release();
}

// ---- keys and lookups ----

uint64_t Engine::audioDeviceKey(AudioEntity &device) {
    // File inputs keep the default device id 0; their tag sits above the 32
    // bits of device and instance ids so that no tag can alias a device.
    return (device.getKeyTag() << 32) | (static_cast<uint64_t>(static_cast<uint16_t>(device.getDeviceId())) << 16) |
           static_cast<uint64_t>(static_cast<uint16_t>(device.getInstanceId()));
}

// The keys are copied under the mutex, so the caller gets a snapshot that may be out of date by
// the time it is read. A key is tag, device id and instance id packed together: device 7 with
// instance 3 and no tag gives (7 << 16) | 3 = 458755.
std::vector<uint64_t> Engine::openAudioInputKeys() const {
    std::lock_guard<std::mutex> lock(openAudioDevicesMutex_);
    std::vector<uint64_t> keys;
    for (const auto &entry : openAudioInputs_) keys.push_back(entry.first);
    return keys;
}

std::vector<uint64_t> Engine::openAudioOutputKeys() const {
    std::lock_guard<std::mutex> lock(openAudioDevicesMutex_);
    std::vector<uint64_t> keys;
    for (const auto &entry : openAudioOutputs_) keys.push_back(entry.first);
    return keys;
}

// Only the pointer is stored, so the clock must outlive its use here; passing null goes back to
// the system's monotonic clock.
void Engine::setMicrophoneClosureClock(IMonotonicClock *clock) { microphoneClosureClock_ = clock; }

IMonotonicClock &Engine::microphoneClosureClock() const {
    if (microphoneClosureClock_ != nullptr) return *microphoneClosureClock_;
    return SystemMonotonicClock::instance();
}

// Resolves an id in two steps: the exact registry entry if it exists and has the wanted direction,
// otherwise the first default entry of that direction. It reads audioDevices_ without locking, so
// callers hold deviceMutex_. The shared pointer keeps the chosen entry alive after they let the
// mutex go.
std::shared_ptr<Engine::RegistryAudioDevice> Engine::chooseAudioDevice(int32_t deviceId, int32_t direction,
                                                                       const char *operation) {
    const char *kind = direction == kInputDirection ? "input" : "output";
    void *self = static_cast<void *>(this);
    std::shared_ptr<RegistryAudioDevice> chosen;
    // An id of 0 means no particular device, so it goes straight to the default without logging a
    // failed lookup.
    if (deviceId != 0) {
        auto it = audioDevices_.find(static_cast<int16_t>(deviceId));
        if (it != audioDevices_.end()) {
            EngineLog::debug("{%p} %s using requested device id %d", self, operation, deviceId);
            // An id that exists but points the other way, such as a speaker id asked for as an
            // input, leaves chosen null and falls through to the default search below.
            if (static_cast<int32_t>(it->second->descriptor.direction) == direction) {
                chosen = it->second;
            } else {
                EngineLog::errorRepeatedAs(operation, "{%p} deviceId %d passed to %s is not an %s device, trying default",
                                           self, deviceId, operation, kind);
            }
        } else {
            EngineLog::errorRepeatedAs(operation, "{%p} %s could not find device id of %d in the registry, trying default",
                                       self, operation, deviceId);
        }
    }
    if (chosen == nullptr) {
        for (const auto &entry : audioDevices_) {
            const auto &d = entry.second->descriptor;
            if (static_cast<int32_t>(d.direction) == direction && d.isDefault) {
                chosen = entry.second;
                EngineLog::debug("{%p} %s defaulting to device id %d", self, operation, static_cast<int>(entry.first));
                break;
            }
        }
    }
    if (chosen == nullptr) {
        // The id may come from a discovered asset: held back per window.
        EngineLog::errorRepeatedAs(operation, "{%p} %s could not find a device id of %d in the registry", self,
                                   operation, deviceId);
        return nullptr;
    }
    EngineLog::debug("{%p} %s using device id %d, h/w=\"%s\"", self, operation,
                     static_cast<int>(chosen->descriptor.deviceId), chosen->descriptor.hardwareId.c_str());
    return chosen;
}

void Engine::configureAudioDevice(AudioEntity &device, int32_t deviceId, const RegistryAudioDevice *entry,
                                  bool denoise) {
    const auto &audio = policy_.audio;
    // The id stored is the one the caller asked for, even when the entry is the default that stood
    // in for it. Later requests are matched against this value, and it forms part of the device's
    // map key.
    device.setDeviceId(deviceId);
    device.setEngineFormat(audio.internalRate, audio.internalChannels);
    // A registry device runs at its own rate and channel count, next to the engine format set
    // above. Without an entry, as for file inputs, both sides use the engine's internal format and
    // no hardware id or boost is set.
    if (entry != nullptr) {
        device.setHardwareId(entry->descriptor.hardwareId.c_str());
        device.setSamplingRate(entry->descriptor.samplingRate);
        device.setChannels(entry->descriptor.channels);
        device.setBoostPercentage(entry->descriptor.boostPercentage);
    } else {
        device.setSamplingRate(audio.internalRate);
        device.setChannels(audio.internalChannels);
    }
    device.setBufferMs(0);
    device.setBufferCount(0);
    device.setDenoiseEnabled(denoise);
    device.setDenoiserSettings(audio.denoiser.mix, audio.denoiser.model.c_str(), audio.denoiser.vadGate);
}

// Returns whether the save file opened. The path and the refusal text are filled in either way, so
// that callers can name the file in their log line on failure too.
bool Engine::openAudioSaveFile(AudioEntity &device, const char *suffix, const char *variable, std::string &path,
                               std::string &refusal) {
    // The suffix is appended as it stands, so it must begin with its own slash, as "/audio/input"
    // does.
    std::string directory = policy_.dataDirectory + suffix;
    Utils::ensureDirectory(directory, suffix);
    std::string name = Utils::getEnvString(variable);
    // Without a name from the environment variable, the current UTC time in milliseconds names the
    // file, for example 1700000000000.pcm, which keeps successive recordings apart. A fixed name
    // from the variable is used again for each device that is opened.
    if (name.empty()) {
        // The largest 64-bit number has 20 digits; with ".pcm" and the terminator that makes 25
        // characters, so 32 is enough.
        char text[32];
        snprintf(text, sizeof(text), "%llu.pcm", static_cast<unsigned long long>(Utils::utcNowMs()));
        name = text;
    }
    path = directory + "/" + name;
    const bool opened = device.openSaveFile(path.c_str());
    refusal = device.saveFileRefusal();
    return opened;
}

// ---- inputs ----

AudioInput *Engine::createAudioInput(int32_t deviceId) {
    const auto &audio = policy_.audio;
    if (!audio.enabled) return nullptr;
    // An open device is matched by the requested id, not by the registry entry behind it: a second
    // request for id 0 finds the device that the first one opened as the default. Each hit adds a
    // use, which the caller must give back through releaseAudioInput.
    for (const auto &entry : openAudioInputs_) {
        auto *input = static_cast<AudioInput *>(entry.second.device());
        // File inputs stream one request's file: never handed to another user.
        if (input->getKeyTag() != 0 || input->getDeviceId() != deviceId) continue;
        input->addUse();
        EngineLog::debug("{%p} using already-created microphone for device id %d", static_cast<void *>(this),
                         deviceId);
        return input;
    }

    AudioInput *input = nullptr;
    std::shared_ptr<RegistryAudioDevice> entry;
    {
        // The mutex covers only the registry lookup. The device makers and the application's
        // control function run after it is released, working from the shared entry.
        std::lock_guard<std::recursive_mutex> lock(deviceMutex_);
        entry = chooseAudioDevice(deviceId, kInputDirection, "createAudioInput");
    }
    if (entry == nullptr) return nullptr;
    if (entry->descriptor.isAdad) {
        ApplicationMicrophone *microphone =
            factories_.makeApplicationMicrophone ? factories_.makeApplicationMicrophone() : nullptr;
        if (microphone == nullptr) {
            EngineLog::error("{%p} createAudioInput has no application microphone for device id %d",
                             static_cast<void *>(this), deviceId);
            return nullptr;
        }
        // The instance is asked for before anything else is set up, so a refusal leaves only the
        // bare microphone to get rid of. No holder has a reference to it yet, which is why discard
        // is used.
        const int32_t instance = createInstance(entry->controlFn, deviceId);
        if (instance == 0) {
            discard(microphone);
            EngineLog::error("{%p} createAudioInput using device id %d could not create an instance",
                             static_cast<void *>(this), deviceId);
            return nullptr;
        }
        // The instance id is part of the map key, so it must be set before audioDeviceKey is
        // computed at the end. The host later names this same pair of ids when it writes samples.
        microphone->setInstanceId(instance);
        microphone->setDeviceCtlFunc(entry->controlFn);
        input = microphone;
    } else {
        input = factories_.makeNativeMicrophone ? factories_.makeNativeMicrophone() : nullptr;
        if (input == nullptr) {
            EngineLog::fatal("No native microphone device available on this platform - use an ADAD!");
            return nullptr;
        }
    }

    input->setEngine(this);
    configureAudioDevice(*input, deviceId, entry.get(), audio.denoiseInput);
    entry.reset();
    const auto &agc = audio.inputAgc;
    if (agc.enabled) {
        EngineLog::debug("{%p} createAudioInput using AGC for device id %d", static_cast<void *>(this), deviceId);
        input->createAgc(audio.internalRate, audio.internalChannels, 2, agc.minLevel, agc.maxLevel,
                         agc.compressionGainDb, agc.enableLimiter, agc.targetLevelDb);
    } else {
        EngineLog::debug("{%p} createAudioInput not using AGC for device id %d", static_cast<void *>(this), deviceId);
    }
    // Saving is a side output: if the file cannot be opened, the error is logged and the input is
    // still handed out.
    if (audio.saveInputPcm) {
        std::string path;
        std::string refusal;
        if (openAudioSaveFile(*input, "/audio/input", "TAVRIX_SAVEINPUTPCM_FILE", path, refusal)) {
            EngineLog::warning("{%p} createAudioInput is saving input audio for device id %d to '%s'",
                               static_cast<void *>(this), deviceId, path.c_str());
        } else {
            EngineLog::error("{%p} createAudioInput could not create input file '%s' for device id %d (%s)",
                             static_cast<void *>(this), path.c_str(), deviceId, refusal.c_str());
        }
    }
    // Use count and reference count are separate: the use added here belongs to the caller and
    // decides when the device stops, while the reference taken by the map's holder keeps the
    // object alive.
    input->addUse();
    std::lock_guard<std::mutex> lock(openAudioDevicesMutex_);
    openAudioInputs_.insert_or_assign(audioDeviceKey(*input), HeldAudioDevice(input, input));
    return input;
}

FileMicrophone *Engine::createFileAudioInput(const char *uri, int32_t repeatCount) {
    // A null uri becomes an empty string, so the string functions and the log lines below always
    // have text to work on. The full uri is kept for logging, since the prefix is cut from path
    // only.
    const std::string received = uri != nullptr ? uri : "";
    std::string path = received;
    if (strncasecmp(path.c_str(), "file://", 7) == 0) path = path.substr(7);
    FileMicrophone *input = factories_.makeFileMicrophone ? factories_.makeFileMicrophone() : nullptr;
    if (input == nullptr) {
        EngineLog::error("{%p} createFileAudioInput has no file input for '%s'", static_cast<void *>(this),
                         received.c_str());
        return nullptr;
    }
    const auto &audio = policy_.audio;
    input->setEngine(this);
    // Each file input gets its own tag, so several can be open at once under different keys
    // although they share a device id. The tag also makes createAudioInput pass over them when it
    // looks for a device to share.
    input->setKeyTag(++fileInputTagCounter_);
    configureAudioDevice(*input, input->getDeviceId(), nullptr, audio.denoiseInput);
    input->setFilePath(path);
    // A negative count sets the first argument and zeroes the number: -1 gives (true, 0), while 3
    // gives (false, 3).
    input->setRepeat(repeatCount < 0, repeatCount < 0 ? 0 : repeatCount);
    if (audio.saveInputPcm) {
        // This path is the save file's and hides the outer one, which names the file being played
        // and was already handed over by setFilePath.
        std::string path;
        std::string refusal;
        if (openAudioSaveFile(*input, "/audio/input", "TAVRIX_SAVEINPUTPCM_FILE", path, refusal)) {
            EngineLog::warning("{%p} createAudioInput is saving input audio for device id '%s' to '%s'",
                               static_cast<void *>(this), received.c_str(), path.c_str());
        } else {
            EngineLog::error("{%p} createAudioInput could not create input file '%s' for device id '%s' (%s)",
                             static_cast<void *>(this), path.c_str(), received.c_str(), refusal.c_str());
        }
    }
    input->addUse();
    std::lock_guard<std::mutex> lock(openAudioDevicesMutex_);
    openAudioInputs_.insert_or_assign(audioDeviceKey(*input), HeldAudioDevice(input, input));
    return input;
}

void Engine::releaseAudioInput(AudioInput *input) {
    if (input == nullptr) return;
    // Each create call added one use. With two users of a microphone, the first release leaves the
    // count at 1 and returns below; the second brings it to 0, stops the device and takes it out
    // of the map.
    input->releaseUse();
    if (input->getUseCount() > 0) return;
    input->stop();
    // The map's entries may be the last references: the input dies with them.
    std::vector<HeldAudioDevice> released;
    // Locals are destroyed in reverse order, so declaring the lock after the vector means the
    // mutex is released first and the holders drop their references afterwards. Swapping the two
    // would run a device's deletion while openAudioDevicesMutex_ is held.
    std::lock_guard<std::mutex> lock(openAudioDevicesMutex_);
    // The search goes by pointer rather than by key, so it does not depend on the ids still being
    // what they were when the entry was made.
    for (auto it = openAudioInputs_.begin(); it != openAudioInputs_.end();) {
        if (it->second.device() == input) {
            released.push_back(std::move(it->second));
            it = openAudioInputs_.erase(it);
        } else {
            ++it;
        }
    }
}

bool Engine::subscribeToAudioInput(AudioInput *input, IAudioCapturedNotification *target) {
    if (input == nullptr || target == nullptr) return false;
    // A target without an encoder type is refused before it is registered, so there is nothing to
    // undo.
    if (target->getRequestedEncoder() == 0) {
        EngineLog::error("subscribeToAudioInput: encoder type for target is invalid");
        return false;
    }
    bool added = false;
    bool failed = false;
    const uint64_t subscribers = input->subscribe(target, &added, &failed);
    if (failed) {
        EngineLog::error("registerNotificationTarget failed - input subscription abandoned");
        return false;
    }
    // Only the first target starts the input. A target that was already subscribed, or one that
    // joins others, counts as success without another start.
    if (!added || subscribers > 1) return true;
    // The input may still be waiting for its delayed closure. That entry has to go, or
    // checkOnDelayedAudioInputs would stop the input under its new target once the old deadline
    // passed.
    auto delayed = std::find_if(delayedAudioInputs_.begin(), delayedAudioInputs_.end(),
                                [input](const DelayedAudioInput &entry) { return entry.input == input; });
    if (delayed != delayedAudioInputs_.end()) delayedAudioInputs_.erase(delayed);
    if (input->start()) return true;
    // The target was registered before the start, so a failed start has to take it out again;
    // otherwise the next subscriber would be counted as the second and would never try to start
    // the input.
    bool removed = false;
    input->unsubscribe(target, &removed);
    EngineLog::error("subscribeToAudioInput: failed to start input, subscription rolled back");
    return false;
}

void Engine::unsubscribeFromAudioInput(AudioInput *input, IAudioCapturedNotification *target) {
    if (input == nullptr || target == nullptr) return;
    bool removed = false;
    // The call returns how many targets are left; as long as one remains, the input keeps running.
    if (input->unsubscribe(target, &removed) > 0) return;
    const int32_t delaySecs = policy_.internals.delayedMicrophoneClosureSecs;
    // An input that is never reused (a file transmit's) stops at once: kept
    // open, it would hold its samples for nothing.
    if (delaySecs <= 0 || !input->keptOpenWhenUnused()) {
        EngineLog::debug("unsubscribeFromAudioInput closing microphone");
        input->stop();
        return;
    }
    // Seconds become milliseconds on the closure clock: a delay of 5 at clock time 10000 gives a
    // deadline of 15000.
    const uint64_t deadline =
        static_cast<uint64_t>(microphoneClosureClock().nowMs()) + static_cast<uint64_t>(delaySecs) * 1000;
    // An input has at most one entry in the list. If it is already there, its deadline is moved on
    // instead: with that delay of 5 seconds, another call at 12000 changes 15000 to 17000.
    for (auto &entry : delayedAudioInputs_) {
        if (entry.input != input) continue;
        EngineLog::debug("%s delaying microphone closure of %p for %d seconds (already previously delayed)",
                         "unsubscribeFromAudioInput", static_cast<void *>(input), delaySecs);
        entry.deadlineMs = deadline;
        return;
    }
    EngineLog::debug("%s delaying microphone closure of %p for %d seconds", "unsubscribeFromAudioInput",
                     static_cast<void *>(input), delaySecs);
    // The entry takes its own reference, so the input stays valid until its deadline even if
    // releaseAudioInput removes it from the map in the meantime.
    delayedAudioInputs_.push_back({input, HeldAudioDevice(input, input), deadline});
}

// The pass's own time is the steady clock's; deadlines are set on the closure
// clock (that same steady clock unless a test put in its own), so the check
// reads the closure clock.
void Engine::checkOnDelayedAudioInputs(uint64_t /*nowMs*/) {
    const uint64_t now = static_cast<uint64_t>(microphoneClosureClock().nowMs());
    // Due entries are moved out before any device is stopped, so the list is not being walked
    // while stop runs. Their references are kept until this vector goes away at the end of the
    // function, after the last stop.
    std::vector<DelayedAudioInput> due;
    for (auto it = delayedAudioInputs_.begin(); it != delayedAudioInputs_.end();) {
        // The comparison includes equality, so an input with deadline 15000 is stopped by a pass
        // that runs at exactly 15000.
        if (it->deadlineMs <= now) {
            due.push_back(std::move(*it));
            it = delayedAudioInputs_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto &entry : due) {
        EngineLog::debug("checkOnDelayedAudioInputs stopping %p", static_cast<void *>(entry.input));
        entry.input->stop();
    }
}

void Engine::stopAllDelayedAudioInputs() {
    // The whole list is taken over first, so it is already empty when the devices stop, and no
    // later pass can stop the same entries again. The clear makes the moved-from vector's
    // emptiness certain.
    std::vector<DelayedAudioInput> all = std::move(delayedAudioInputs_);
    delayedAudioInputs_.clear();
    for (auto &entry : all) {
        EngineLog::debug("stopAllDelayedAudioInputs stopping %p", static_cast<void *>(entry.input));
        entry.input->stop();
    }
}

// ---- outputs ----

AudioOutput *Engine::createAudioOutput(int32_t deviceId) {
    const auto &audio = policy_.audio;
    if (!audio.enabled) return nullptr;
    // Sharing works as for inputs: the requested id is compared, and each hit adds a use that
    // releaseAudioOutput must take back. For an abstracted speaker the device found here is the
    // front, which carries the same id as the device behind it.
    for (const auto &entry : openAudioOutputs_) {
        auto *output = static_cast<AudioOutput *>(entry.second.device());
        if (output->getDeviceId() != deviceId) continue;
        output->addUse();
        EngineLog::debug("{%p} using already-created speaker for device id %d", static_cast<void *>(this), deviceId);
        return output;
    }

    std::shared_ptr<RegistryAudioDevice> entry;
    {
        std::lock_guard<std::recursive_mutex> lock(deviceMutex_);
        entry = chooseAudioDevice(deviceId, kOutputDirection, "createAudioOutput");
    }
    if (entry == nullptr) return nullptr;
    AudioOutput *device = nullptr;
    bool application = false;
    // The null output is recognised by its registry name and tested first, so an entry with that
    // name gets the null speaker even if it is also marked as an application device.
    if (entry->descriptor.name == kNullOutputDeviceName) {
        device = factories_.makeNullSpeaker ? factories_.makeNullSpeaker() : nullptr;
        if (device == nullptr) {
            EngineLog::error("{%p} createAudioOutput has no null speaker for device id %d", static_cast<void *>(this),
                             deviceId);
            return nullptr;
        }
    } else if (entry->descriptor.isAdad) {
        ApplicationSpeaker *speaker =
            factories_.makeApplicationSpeaker ? factories_.makeApplicationSpeaker() : nullptr;
        if (speaker == nullptr) {
            EngineLog::error("{%p} createAudioOutput has no application speaker for device id %d",
                             static_cast<void *>(this), deviceId);
            return nullptr;
        }
        const int32_t instance = createInstance(entry->controlFn, deviceId);
        if (instance == 0) {
            // Nothing holds the new speaker yet, so it is deleted here rather than returned half
            // set up.
            discard(speaker);
            EngineLog::error("{%p} createAudioOutput registered device id %d could not create an instance",
                             static_cast<void *>(this), deviceId);
            return nullptr;
        }
        speaker->setInstanceId(instance);
        speaker->setDeviceCtlFunc(entry->controlFn);
        device = speaker;
        application = true;
    } else {
        device = factories_.makeNativeSpeaker ? factories_.makeNativeSpeaker() : nullptr;
        if (device == nullptr) {
            EngineLog::fatal("No native speaker device available on this platform - use an ADAD!");
            return nullptr;
        }
    }

    device->setEngine(this);
    configureAudioDevice(*device, deviceId, entry.get(), audio.denoiseOutput);
    const auto &agc = audio.outputAgc;
    if (agc.enabled) {
        EngineLog::debug("{%p} createAudioOutput using AGC for device id %d", static_cast<void *>(this), deviceId);
        device->createAgc(audio.internalRate, audio.internalChannels, 2, agc.minLevel, agc.maxLevel,
                          agc.compressionGainDb, agc.enableLimiter, agc.targetLevelDb);
    } else {
        EngineLog::debug("{%p} createAudioOutput not using AGC for device id %d", static_cast<void *>(this),
                         deviceId);
    }

    AudioOutput *output = device;
    // Application speakers are returned directly, because audioDeviceReadBuffer must find an
    // ApplicationSpeaker in the map. Null and native speakers are placed behind an abstracted
    // speaker, which becomes the output that users see.
    if (!application) {
        AbstractedSpeaker *front = factories_.makeAbstractedSpeaker ? factories_.makeAbstractedSpeaker() : nullptr;
        if (front == nullptr) {
            // The underlying device is not yet attached to a front, so this is the last place that
            // can delete it.
            discard(device);
            EngineLog::error("{%p} createAudioOutput has no abstracted speaker for device id %d",
                             static_cast<void *>(this), deviceId);
            return nullptr;
        }
        front->setEngine(this);
        configureAudioDevice(*front, deviceId, entry.get(), audio.denoiseOutput);
        // The device is switched to push mode before it is attached to the front. From here on
        // callers, the map and the save file deal with the front only.
        device->setPushMode(true);
        front->setUnderlyingOutput(device);
        output = front;
    }
    entry.reset();
    if (audio.saveOutputPcm) {
        std::string path;
        std::string refusal;
        if (openAudioSaveFile(*output, "/audio/output", "TAVRIX_SAVEOUTPUTPCM_FILE", path, refusal)) {
            EngineLog::warning("{%p} createAudioOutput is saving output audio for device id %d to '%s'",
                               static_cast<void *>(this), deviceId, path.c_str());
        } else {
            EngineLog::error("{%p} createAudioOutput could not create output file '%s' for device id %d (%s)",
                             static_cast<void *>(this), path.c_str(), deviceId, refusal.c_str());
        }
    }
    output->addUse();
    // The host's threads look outputs up in this map, so the new entry is added under the mutex,
    // and only once the output is fully configured.
    std::lock_guard<std::mutex> lock(openAudioDevicesMutex_);
    openAudioOutputs_.insert_or_assign(audioDeviceKey(*output), HeldAudioDevice(output, output));
    return output;
}

void Engine::releaseAudioOutput(AudioOutput *output) {
    if (output == nullptr) return;
    output->releaseUse();
    if (output->getUseCount() > 0) return;
    // The output is stopped while the map still holds its reference, so it cannot be deleted
    // during the call.
    output->stop();
    std::vector<HeldAudioDevice> released;
    // As with inputs, the lock is declared after the vector so that the last reference is dropped
    // once the mutex is free. A host thread in audioDeviceReadBuffer may hold another reference,
    // in which case the speaker lives until that call ends.
    std::lock_guard<std::mutex> lock(openAudioDevicesMutex_);
    for (auto it = openAudioOutputs_.begin(); it != openAudioOutputs_.end();) {
        if (it->second.device() == output) {
            released.push_back(std::move(it->second));
            it = openAudioOutputs_.erase(it);
        } else {
            ++it;
        }
    }
}

void Engine::checkSpeakersForInactivity() {
    for (const auto &entry : openAudioOutputs_) {
        ScopedOperation operation(*engineMainQ_, "Engine:5099");
        static_cast<AudioOutput *>(entry.second.device())->checkInactivity();
    }
}

// Stops the outputs first and then the inputs, but leaves the map entries and use counts as they
// are, so users can still release their devices afterwards.
void Engine::audioSystemShutdown() {
    if (!policy_.audio.enabled) return;
    EngineLog::debug("audioSystemShutdown starting");
    EngineLog::debug("shutting down speakers ..........");
    for (const auto &entry : openAudioOutputs_) {
        AudioEntity *output = entry.second.device();
        EngineLog::debug("{%p} shutting down speaker device %d", static_cast<void *>(output), output->getDeviceId());
        output->stop();
    }
    EngineLog::debug("shutting down microphones ..........");
    for (const auto &entry : openAudioInputs_) {
        AudioEntity *input = entry.second.device();
        EngineLog::debug("{%p} shutting down microphone device %d", static_cast<void *>(input), input->getDeviceId());
        input->stop();
    }
    EngineLog::debug("audioSystemShutdown done");
}

// ---- the host's application devices ----

int32_t Engine::audioDeviceReadBuffer(uint16_t deviceId, uint16_t instanceId, int16_t *buffer, uint64_t count) {
    // A null buffer is refused only when samples are asked for; with a count of 0 the call goes on
    // to the lookup. The results are -1 for a bad argument, -5 when no application speaker is open
    // under these ids, and otherwise the number read.
    if (buffer == nullptr && count > 0) return -1;
    // This must be built the same way as audioDeviceKey with a tag of 0. File inputs carry their
    // tag above bit 31, so no pair of ids from the host can form one of their keys.
    const uint64_t key = (static_cast<uint64_t>(deviceId) << 16) | instanceId;
    ApplicationSpeaker *speaker = nullptr;
    {
        // The reference keeps the speaker alive while the host waits for its
        // mix, even when engineMainQ releases it meanwhile.
        std::lock_guard<std::mutex> lock(openAudioDevicesMutex_);
        auto it = openAudioOutputs_.find(key);
        if (it == openAudioOutputs_.end()) return -5;
        // An operating system device can share the key of instance 0; it has
        // nothing to hand out here.
        speaker = dynamic_cast<ApplicationSpeaker *>(static_cast<AudioOutput *>(it->second.device()));
        if (speaker == nullptr) return -5;
        speaker->addRef();
    }
    // The count is capped at 2147483647 so that the number read still fits the signed return value
    // and cannot be mistaken for one of the negative error codes.
    const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<int32_t>::max()));
    // This may wait, so it runs outside the mutex; holding it here would block each open and
    // release of a device for as long.
    const uint32_t read = speaker->readBuffer(buffer, limit);
    // If the engine released the speaker during the read, this drops the last reference and the
    // speaker is deleted on the host's thread.
    speaker->release();
    return static_cast<int32_t>(std::min<uint32_t>(read, limit));
}

int32_t Engine::audioDeviceWriteBuffer(uint16_t deviceId, uint16_t instanceId, const int16_t *samples,
                                       uint64_t count) {
    if (samples == nullptr && count > 0) return -1;
    // Each sample takes two bytes, so the limit of 1073741823 samples keeps the byte count at or
    // below 2147483646, within a signed 32-bit number.
    if (count > std::numeric_limits<int32_t>::max() / 2) return -1;
    ReferencedBuffer *buffer =
        inputAudioBufferPool_.acquire(reinterpret_cast<const uint8_t *>(samples), static_cast<size_t>(count * 2));
    if (buffer == nullptr) return -1;
    // The samples are delivered on engineMainQ_, so the host's thread does not wait for the
    // microphone. The buffer's reference goes with the task, which releases it when done; a
    // refused task never runs, so the reference is dropped here instead.
    const bool queued = engineMainQ_->submit("audioDeviceWriteBuffer", [this, deviceId, instanceId, buffer] {
        audioDeviceWriteBufferTask(deviceId, instanceId, buffer);
    });
    // A stopped engine refuses the task: the samples are dropped as they
    // would be for an instance that is not open.
    if (!queued) buffer->release();
    // 0 means the call was accepted, not that a microphone took the samples: the task looks for
    // the device later and may find none.
    return 0;
}

void Engine::audioDeviceWriteBufferTask(uint16_t deviceId, uint16_t instanceId, ReferencedBuffer *buffer) {
    const uint64_t key = (static_cast<uint64_t>(deviceId) << 16) | instanceId;
    AudioEntity *found = nullptr;
    auto it = openAudioInputs_.find(key);
    if (it != openAudioInputs_.end()) {
        found = it->second.device();
    } else if (deviceId != 0) {
        for (const auto &entry : openAudioInputs_) {
            if (entry.second.device()->getKeyTag() == 0 &&
                static_cast<uint16_t>(entry.second.device()->getDeviceId()) == deviceId) {
                found = entry.second.device();
                break;
            }
        }
    }
    // Only the host's own devices take samples from it.
    auto *microphone = dynamic_cast<ApplicationMicrophone *>(static_cast<AudioInput *>(found));
    if (microphone != nullptr) {
        // The buffer's length is in bytes and writeBuffer takes samples: 640 bytes are passed on
        // as 320.
        microphone->writeBuffer(reinterpret_cast<const int16_t *>(buffer->data()),
                                static_cast<uint32_t>(buffer->length() / 2));
    }
    // This is reached whether or not a microphone was found, and it gives back the reference that
    // audioDeviceWriteBuffer passed along with the task.
    buffer->release();
}
