/*
 * Bridges the engine's mix to a device through a periodic timer. startDevice() fixes the block
 * size, attaches this object to the device beneath and registers for the tick; each tick then
 * mixes one block, restarts a device whose fault is old enough, and pushes the block if the device
 * has no fault. close() undoes the start and is shared by stopping, destruction and a failed timer
 * registration.
 */
#include "tavrix/audio/abstracted_speaker.h"

#include <algorithm>

#include "config/engine_policy.h"
#include "foundation/i_logger.h"
#include "tavrix/audio/i_audio_engine.h"

namespace {
constexpr const char *kTag = "AbsSpk";
} // namespace

AbstractedSpeaker::~AbstractedSpeaker() {
    close();
    if (underlying_ != nullptr) underlying_->release();
}

void AbstractedSpeaker::setUnderlyingOutput(AudioOutput *device) {
    // The new reference is taken before the old one is dropped, so passing the device already held
    // cannot free it in between.
    if (device != nullptr) device->addRef();
    if (underlying_ != nullptr) underlying_->release();
    underlying_ = device;
}

bool AbstractedSpeaker::startDevice() {
    if (running_.load()) return true;
    ILogger *log = processLog();
    if (log) log->debug(kTag, "{%p} startDevice", static_cast<void *>(this));
    // A tenth of a second of interleaved samples: 16000 Hz stereo gives 2 * 16000 / 10 = 3200,
    // exactly the capacity of block_. The clamp keeps larger formats from overrunning that array.
    const int64_t samples = static_cast<int64_t>(engineChannels_) * engineRate_ / 10;
    blockSamples_ = static_cast<uint32_t>(std::clamp<int64_t>(samples, 0, kMaxBlockSamples));
    start();
    running_.store(true);
    if (underlying_ != nullptr) {
        underlying_->addSource(static_cast<IAudioSource *>(this));
        underlying_->startDevice();
    }
    starting_ = false;
    IAudioEngine *engine = getEngine();
    if (engine == nullptr || engine->registerForHighResolutionTimer(this, kTickNanos)) return true;
    // Without its tick nothing is mixed or pushed: the output is not started,
    // and the next first source tries again. A stop racing the start reports
    // itself.
    close();
    if (engine->isRunning()) {
        if (log) log->error(kTag, "{%p} cannot start the speaker timer", static_cast<void *>(this));
    }
    return false;
}

void AbstractedSpeaker::stopDevice() { close(); }

void AbstractedSpeaker::close() {
    // Detaching from the device happens even when running_ is already false; only the timer
    // removal below depends on the flag.
    if (underlying_ != nullptr) {
        underlying_->removeSource(static_cast<IAudioSource *>(this));
        underlying_->stop();
    }
    if (!running_.exchange(false)) return;
    if (ILogger *log = processLog()) log->debug(kTag, "{%p} stopDevice", static_cast<void *>(this));
    if (IAudioEngine *engine = getEngine()) engine->unregisterFromHighResolutionTimer(this, kTickNanos);
}

void AbstractedSpeaker::onTimerTick(uint64_t, uint64_t) {
    if (!running_.load()) {
        if (ILogger *log = processLog()) log->debug(kTag, "{%p} not running", static_cast<void *>(this));
        return;
    }
    const uint32_t k = mixSources(block_, blockSamples_, 0, 0);
    if (underlying_ == nullptr) return;
    const uint64_t faultMs = underlying_->faultTimeMs();
    const uint64_t now = nowMs();
    // Zero means no fault, and now > faultMs keeps the unsigned subtraction from wrapping. A fault
    // at 1000 is left alone at 1500 and restarted from 1501 on.
    if (faultMs != 0 && now > faultMs && now - faultMs > kFaultRestartMs) {
        if (ILogger *log = processLog()) log->debug(kTag, "{%p} faulted, restarting", static_cast<void *>(this));
        underlying_->restartDevice();
    }
    // The fault time is read again because the restart above may have changed it; a device still
    // at fault gets no audio and this block is dropped.
    if (k > 0 && underlying_->faultTimeMs() == 0) underlying_->pushAudio(block_, k);
}
