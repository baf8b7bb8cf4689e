#include "tavrix/audio/file_microphone.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <string>

#include "config/engine_policy.h"
#include "foundation/i_logger.h"
#include "platform/platform.h"
#include "platform/regular_file.h"
#include "platform/thread_start.h"
#include "tavrix/audio/cached_audio_resource.h"
#include "tavrix/audio/file_load_budget.h"
#include "tavrix/audio/file_load_turns.h"
#include "tavrix/audio/i_audio_engine.h"
#include "tavrix/audio/i_audio_entity_notification.h"

namespace {
constexpr const char *kTag = "FileMicrophone";
constexpr int32_t kDefaultIntervalMs = 60;
} // namespace

FileMicrophone::~FileMicrophone() {
    cancelLoad();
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

bool FileMicrophone::checkFile() {
    const std::string refused = CachedAudioResource::checkFile(filePath_);
    if (refused.empty()) return true;
    if (ILogger *log = processLog()) log->error(kTag, "cannot open file '%s' (%s)", filePath_.c_str(), refused.c_str());
    return false;
}

void FileMicrophone::setRepeat(bool forever, int32_t count) {
    repeatForever_ = forever;
    repeatsLeft_ = forever ? 0 : std::max(count, 0);
}

void FileMicrophone::notifySink(int32_t event) {
    if (IAudioEntityNotification *sink = eventSink()) sink->onAudioEntityNotification(this, event);
}

bool FileMicrophone::start() {
    if (streaming_.load()) return true;
    ILogger *log = processLog();
    if (threadRunning_.load() && !thread_.joinable()) {
        // A thread a stop left to end on its own still loads into the cache.
        if (log) log->error(kTag, "'%s' is still being read for an earlier start", filePath_.c_str());
        notifySink(IAudioEntityNotification::neStartFailed);
        return false;
    }
    if (!AudioInput::start()) {
        notifySink(IAudioEntityNotification::neStartFailed);
        return false;
    }
    // A thread left from a file that played to its end.
    if (thread_.joinable()) {
        wake_.notify_all();
        thread_.join();
    }
    intervalMs_ = getEngine() != nullptr ? getEngine()->policy().internals.uriStreamingIntervalMs : kDefaultIntervalMs;
    loaded_.store(false);
    loadCancelled_.store(false);
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        streaming_.store(true);
        loading_ = true;
    }
    threadRunning_.store(true);
    // The thread's own reference: a stop may leave it to end on its own.
    addRef();
    // Bulk work (the file's load), started from engineMainQ, which runs
    // real-time.
    std::string why;
    if (!startThread(thread_, ThreadClass::normal, "fileMicrophone", [this] {
            stream();
            threadRunning_.store(false);
            release();
        }, &why)) {
        {
            std::lock_guard<std::mutex> lock(wakeMutex_);
            streaming_.store(false);
            loading_ = false;
        }
        threadRunning_.store(false);
        release();
        AudioInput::stop();
        if (log) log->error(kTag, "cannot start reading '%s' (%s)", filePath_.c_str(), why.c_str());
        notifySink(IAudioEntityNotification::neStartFailed);
        return false;
    }
    return true;
}

bool FileMicrophone::resizeShare(uint64_t bytes) {
    if (memory_.resize(bytes)) return true;
    if (ILogger *log = processLog()) {
        const FileLoadBudget &budget = FileLoadBudget::shared();
        const uint64_t max = budget.maxBytes();
        log->error(kTag, "cannot load file '%s' (it needs %llu bytes, more than the %llu left of the %llu bytes that "
                   "file transmits may hold)",
                   filePath_.c_str(), static_cast<unsigned long long>(bytes - memory_.bytes()),
                   static_cast<unsigned long long>(max - std::min(budget.usedBytes(), max)),
                   static_cast<unsigned long long>(max));
    }
    return false;
}

FileMicrophone::LoadOutcome FileMicrophone::load() {
    FileLoadTurns &turns = FileLoadTurns::shared();
    if (!turns.take(loadCancelled_)) return LoadOutcome::cancelled;
    struct TurnGiver {
        FileLoadTurns &turns;
        const std::atomic<bool> &cancel;
        ~TurnGiver() { turns.giveBack(cancel); }
    } giver{turns, loadCancelled_};
    // The file as it is now, judged without waiting: its share of the budget
    // is taken for this size before anything is allocated, and the readers
    // refuse unread a larger file put in its place meanwhile. What is no
    // regular file (or none) gets no room: the readers refuse it with their
    // own lines, as they refuse a file that appears there meanwhile.
    const RegularFileJudgement judged = platformJudgeRegularFile(filePath_.c_str(), CachedAudioResource::kMaxFileBytes);
    if (judged.regular() && !judged.ok()) {
        if (ILogger *log = processLog()) {
            log->error(kTag, "cannot open file '%s' (%s)", filePath_.c_str(), judged.reason().c_str());
        }
        return LoadOutcome::unreadable;
    }
    const uint64_t fileBytes = judged.ok() ? judged.size : 0;
    const auto cachedBytes = [this] { return resource_.sampleCount() * sizeof(int16_t); };
    // The library's WAVE reader holds a file's samples twice while it reads
    // (its bytes and the samples made from them), a raw read once; whatever
    // the cache holds from an earlier start stays beside them until the read
    // replaces it.
    if (!resizeShare(memory_.bytes() + 2 * fileBytes)) return LoadOutcome::unreadable;
    // Bounded, and never waiting on what the path names; nothing but the
    // cache is touched until the caller's lock tells whether the input is
    // still wanted.
    try {
        bool read = resource_.loadWave(filePath_, waveReader_, &loadCancelled_, fileBytes);
        if (!read && !loadCancelled_.load()) {
            read = resource_.loadRaw(filePath_, engineRate_, engineChannels_, &loadCancelled_, fileBytes);
        }
        // Grows only past a reader that does not keep to the bound it is
        // given (none of the library's).
        const bool fitted = resizeShare(cachedBytes());
        if (loadCancelled_.load()) return LoadOutcome::cancelled;
        if (!read || !fitted) return LoadOutcome::unreadable;
        // The conversion holds what it makes beside the samples it reads,
        // and a core: it runs only among the turns that count.
        const uint64_t madeBytes = resource_.conversionSamples(engineRate_, engineChannels_) * sizeof(int16_t);
        if (!resizeShare(memory_.bytes() + madeBytes)) return LoadOutcome::unreadable;
        if (madeBytes > 0 && !turns.compute(loadCancelled_)) return LoadOutcome::cancelled;
        const bool converted = resource_.resample(engineRate_, engineChannels_, &loadCancelled_);
        resizeShare(cachedBytes());
        if (converted) return LoadOutcome::loaded;
        return loadCancelled_.load() ? LoadOutcome::cancelled : LoadOutcome::unsupported;
    } catch (const std::bad_alloc &) {
        resizeShare(cachedBytes());
        if (ILogger *log = processLog()) log->error(kTag, "cannot load file '%s' (not enough memory)", filePath_.c_str());
        return LoadOutcome::unreadable;
    }
}

void FileMicrophone::stream() {
    ILogger *log = processLog();
    const LoadOutcome outcome = load();
    std::unique_lock<std::mutex> lock(wakeMutex_);
    loading_ = false;
    // Stopped meanwhile: the stop did not wait, and the engine and the sink
    // may be gone. Events go out under the lock, so a stop either comes
    // after them or keeps them from happening. What the load kept is this
    // thread's to free: the stop saw it loading and left the cache alone.
    if (!streaming_.load() || outcome == LoadOutcome::cancelled) {
        dropSamples();
        return;
    }
    if (outcome == LoadOutcome::unreadable) {
        notifySink(IAudioEntityNotification::neStartFailed);
        return;
    }
    if (outcome == LoadOutcome::unsupported) {
        notifySink(IAudioEntityNotification::neStartFailed);
        if (log) log->error(kTag, "unsupported format for '%s'", filePath_.c_str());
        return;
    }
    position_ = 0;
    ticksPerBlock_ = intervalMs_ > 0 ? static_cast<uint64_t>(intervalMs_ / 10) : 0;
    tickCountdown_ = static_cast<int64_t>(ticksPerBlock_);
    blockSamples_ = ticksPerBlock_ * static_cast<uint64_t>(engineRate_ * engineChannels_ / 1000) * 10;
    paddedBlock_.assign(static_cast<size_t>(blockSamples_), 0);
    loaded_.store(true);
    if (IAudioEngine *engine = getEngine()) {
        // Without its tick nothing would ever be sent: the transmit fails.
        if (!engine->registerForHighResolutionTimer(this, kTickNanos)) {
            loaded_.store(false);
            notifySink(IAudioEntityNotification::neStartFailed);
            return;
        }
        timerRegistered_.store(true);
    }
    notifySink(IAudioEntityNotification::neStarted);
    while (streaming_.load()) wake_.wait_for(lock, std::chrono::milliseconds(100));
    if (log) log->debug(kTag, "ended streaming file '%s'", filePath_.c_str());
}

void FileMicrophone::cancelLoad() {
    loadCancelled_.store(true);
    FileLoadTurns::shared().wakeWaiters();
}

void FileMicrophone::dropSamples() {
    resource_.clear();
    memory_.resize(0);
}

void FileMicrophone::stop() {
    const bool hadThread = thread_.joinable();
    bool loading = false;
    cancelLoad();
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        streaming_.store(false);
        loading = loading_;
    }
    wake_.notify_all();
    if (hadThread) {
        // A thread still loading is not waited for: it holds its own
        // reference and, seeing the stop, ends within one block of its load
        // without a further step.
        // Otherwise it is at most waking from its wait.
        if (loading) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    if (timerRegistered_.exchange(false)) {
        if (IAudioEngine *engine = getEngine()) engine->unregisterFromHighResolutionTimer(this, kTickNanos);
    }
    loaded_.store(false);
    // No tick reads the samples any more, and a start loads the file anew:
    // they and their share go now, not with the input's last reference.
    if (!loading) dropSamples();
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
