#include "tavrix/audio/file_microphone.h"

#include <algorithm>
#include <chrono>

#include "config/engine_policy.h"
#include "foundation/i_logger.h"
#include "platform/platform.h"
#include "tavrix/audio/i_audio_engine.h"
#include "tavrix/audio/i_audio_entity_notification.h"

namespace {
constexpr const char *kTag = "FileMicrophone";
constexpr int32_t kDefaultIntervalMs = 60;
} // namespace

FileMicrophone::~FileMicrophone() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        streaming_.store(false);
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void FileMicrophone::setFilePath(const std::string &path) { filePath_ = path; }

void FileMicrophone::setRepeat(bool forever, int32_t count) {
    repeatForever_ = forever;
    repeatsLeft_ = forever ? 0 : std::max(count, 0);
}

void FileMicrophone::notifySink(int32_t event) {
    if (IAudioEntityNotification *sink = eventSink()) sink->onAudioEntityNotification(this, event);
}

bool FileMicrophone::start() {
    if (streaming_.load()) return true;
    if (!AudioInput::start()) {
        notifySink(IAudioEntityNotification::neStartFailed);
        return false;
    }
    // A thread left from a file that played to its end.
    if (thread_.joinable()) {
        wake_.notify_all();
        thread_.join();
    }
    loaded_.store(false);
    streaming_.store(true);
    thread_ = std::thread([this] { stream(); });
    return true;
}

void FileMicrophone::stream() {
    setCurrentThreadName("fileMicrophone");
    ILogger *log = processLog();
    if (!resource_.loadWave(filePath_, waveReader_) && !resource_.loadRaw(filePath_, engineRate_, engineChannels_)) {
        notifySink(IAudioEntityNotification::neStartFailed);
        return;
    }
    if (!resource_.resample(engineRate_, engineChannels_)) {
        notifySink(IAudioEntityNotification::neStartFailed);
        if (log) log->error(kTag, "unsupported format for '%s'", filePath_.c_str());
        return;
    }
    if (streaming_.load()) {
        const int32_t intervalMs =
            getEngine() != nullptr ? getEngine()->policy().internals.uriStreamingIntervalMs : kDefaultIntervalMs;
        position_ = 0;
        ticksPerBlock_ = intervalMs > 0 ? static_cast<uint64_t>(intervalMs / 10) : 0;
        tickCountdown_ = static_cast<int64_t>(ticksPerBlock_);
        blockSamples_ = ticksPerBlock_ * static_cast<uint64_t>(engineRate_ * engineChannels_ / 1000) * 10;
        paddedBlock_.assign(static_cast<size_t>(blockSamples_), 0);
        loaded_.store(true);
        notifySink(IAudioEntityNotification::neStarted);
        std::unique_lock<std::mutex> lock(wakeMutex_);
        // Under the lock, so that a stop either sees the registration or
        // keeps it from happening.
        if (streaming_.load()) {
            if (IAudioEngine *engine = getEngine()) {
                engine->registerForHighResolutionTimer(this, kTickNanos);
                timerRegistered_.store(true);
            }
        }
        while (streaming_.load()) wake_.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (log) log->debug(kTag, "ended streaming file '%s'", filePath_.c_str());
}

void FileMicrophone::stop() {
    const bool hadThread = thread_.joinable();
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        streaming_.store(false);
    }
    wake_.notify_all();
    if (hadThread) thread_.join();
    if (timerRegistered_.exchange(false)) {
        if (IAudioEngine *engine = getEngine()) engine->unregisterFromHighResolutionTimer(this, kTickNanos);
    }
    AudioInput::stop();
    if (hadThread) notifySink(IAudioEntityNotification::neStopped);
}

void FileMicrophone::endStreaming() { streaming_.store(false); }

void FileMicrophone::onTimerTick(uint64_t, uint64_t) {
    if (!streaming_.load() || !loaded_.load()) return;
    if (tickCountdown_-- != 1) return;
    tickCountdown_ = static_cast<int64_t>(ticksPerBlock_);
    ILogger *log = processLog();
    const uint64_t count = resource_.sampleCount();
    if (position_ >= count) {
        if (repeatForever_ && count > 0) {
            if (log) log->debug(kTag, "restarting infinite streaming on '%s'", filePath_.c_str());
            position_ = 0;
        } else if (repeatsLeft_ == 0 || count == 0) {
            endStreaming();
            if (log) log->debug(kTag, "end of file on '%s'", filePath_.c_str());
            notifySink(IAudioEntityNotification::nePlaybackCompleted);
            return;
        } else {
            position_ = 0;
            --repeatsLeft_;
            if (log) log->debug(kTag, "restarting looped streaming on '%s', %d repeats left", filePath_.c_str(), repeatsLeft_);
        }
    }
    const uint64_t remaining = count - position_;
    if (remaining >= blockSamples_) {
        notifyTargets(resource_.samples() + position_, static_cast<size_t>(blockSamples_));
        position_ += blockSamples_;
        return;
    }
    // The last part of the file: sent zero-padded, nothing read past the end.
    std::fill(paddedBlock_.begin(), paddedBlock_.end(), static_cast<int16_t>(0));
    std::copy(resource_.samples() + position_, resource_.samples() + count, paddedBlock_.begin());
    notifyTargets(paddedBlock_.data(), paddedBlock_.size());
    position_ = count;
}
