/*
 * Wraps one ALSA PCM for the speaker and microphone workers: configuration, waiting, block
 * transfer, recovery and pacing. A worker calls beginPacing() once and then repeats waitReady(),
 * transferAll() and holdToRealTime(). The first two add up the time spent in the device, which
 * transferAll() reports to the pacer, and the pacer's answer decides how long the last one sleeps.
 * Errors from waiting and transferring both pass through recover(), so the owner sees a failure
 * only when the device cannot go on.
 */
#include "tavrix/audio/alsa_pcm.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/i_logger.h"
#include "platform/platform.h"
#include "platform/thread_start.h"
#include "tavrix/codecs/audio_entity.h"
#include "tavrix/codecs/audio_samples.h"

namespace {

// The error line names just the call; ALSA's explanation of the code goes out at debug level.
void logError(const char *tag, const char *call, int err) {
    ILogger *log = processLog();
    if (log == nullptr) return;
    log->error(tag, "%s failed", call);
    log->debug(tag, "%s: %s", call, snd_strerror(err));
}

// alsa-lib prints its own diagnostics to stderr (an unknown PCM name, for
// one); the daemon's output is its log, so they go there at debug level, next
// to the error line that names the failing call.
__attribute__((format(printf, 5, 6))) void alsaLibMessage(const char *file, int line, const char *function, int,
                                                          const char *format, ...) {
    ILogger *log = processLog();
    if (log == nullptr || !log->isLoggable(kLogDebug)) return;
    // vsnprintf cuts longer messages to 511 characters plus the terminator.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    log->debug("AlsaLib", "%s:%d (%s) %s", file != nullptr ? file : "?", line, function != nullptr ? function : "?",
               text);
}

} // namespace

void AlsaPcm::routeLibraryMessages() {
    static std::once_flag once;
    // The handler is global to alsa-lib, so one installation covers every PCM in the process.
    std::call_once(once, [] { snd_lib_error_set_handler(alsaLibMessage); });
}

AlsaPcm::~AlsaPcm() { close(); }

std::string AlsaPcm::pcmNameFor(const char *hardwareId) {
    if (hardwareId == nullptr || hardwareId[0] == '\0' || strcmp(hardwareId, "-1") == 0) return "default";
    return hardwareId;
}

bool AlsaPcm::open(const char *hardwareId, int32_t rate, int32_t channels, int32_t periodMs, int32_t periodCount) {
    // Reopening drops the PCM held so far, even if the new open then fails.
    close();
    routeLibraryMessages();
    const std::string name = pcmNameFor(hardwareId);
    if (name != "default") {
        if (ILogger *log = processLog()) log->info(tag_, "using specified hardware id '%s'", name.c_str());
    }
    if (rate <= 0 || channels <= 0 || periodMs <= 0 || periodCount <= 0) {
        if (ILogger *log = processLog()) {
            log->error(tag_, "invalid device format: rate=%d, channels=%d, ms=%d, count=%d", rate, channels, periodMs,
                       periodCount);
        }
        return false;
    }
    int err = snd_pcm_open(&pcm_, name.c_str(), capture_ ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        pcm_ = nullptr;
        logError(tag_, "snd_pcm_open", err);
        return false;
    }

    snd_pcm_hw_params_t *hw = nullptr;
    // The structure lives on this function's stack: it needs no free and must not be kept after
    // the return.
    snd_pcm_hw_params_alloca(&hw);
    // Frames per period: 48000 Hz and 20 ms give 960, while 11025 Hz and 10 ms give 110, the
    // fraction being cut. The 64-bit product avoids overflow, and very low rates are raised to one
    // frame below.
    snd_pcm_uframes_t period = static_cast<snd_pcm_uframes_t>(static_cast<int64_t>(rate) * periodMs / 1000);
    if (period == 0) period = 1;
    snd_pcm_uframes_t buffer = period * static_cast<snd_pcm_uframes_t>(periodCount);
    int dir = 0;
    const char *call = nullptr;
    // The chain ends at the first call that fails and remembers its name for the log. Access,
    // format, channels and rate must be met exactly, whereas the period and buffer sizes may be
    // moved to the nearest the device supports.
    if ((err = snd_pcm_hw_params_any(pcm_, hw)) < 0) {
        call = "snd_pcm_hw_params_any";
    } else if ((err = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        call = "snd_pcm_hw_params_set_access";
    } else if ((err = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE)) < 0) {
        call = "snd_pcm_hw_params_set_format";
    } else if ((err = snd_pcm_hw_params_set_channels(pcm_, hw, static_cast<unsigned>(channels))) < 0) {
        call = "snd_pcm_hw_params_set_channels";
    } else if ((err = snd_pcm_hw_params_set_rate(pcm_, hw, static_cast<unsigned>(rate), 0)) < 0) {
        call = "snd_pcm_hw_params_set_rate";
    } else if ((err = snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, &dir)) < 0) {
        call = "snd_pcm_hw_params_set_period_size_near";
    } else if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer)) < 0) {
        call = "snd_pcm_hw_params_set_buffer_size_near";
    } else if ((err = snd_pcm_hw_params(pcm_, hw)) < 0) {
        call = "snd_pcm_hw_params";
    }
    if (call != nullptr) {
        logError(tag_, call, err);
        close();
        return false;
    }
    // Kept for later calls: channels_ turns frames into sample offsets in transferAll(), and rate_
    // feeds the pacer.
    channels_ = channels;
    rate_ = rate;
    snd_pcm_uframes_t granted = 0;
    // The device may grant another ring size than requested, and priming and pacing depend on the
    // real one. If it cannot be read, the size adjusted by the configuration call stands in.
    bufferFrames_ = snd_pcm_hw_params_get_buffer_size(hw, &granted) == 0 ? granted : buffer;
    return true;
}

bool AlsaPcm::openFor(AudioEntity &entity, uint64_t *engineBlockSamples, uint64_t *deviceBlockSamples) {
    const int32_t rate = entity.getSamplingRate();
    const int32_t channels = entity.getChannels();
    const int32_t ms = static_cast<int32_t>(entity.getBufferMs());
    const int32_t count = static_cast<int32_t>(entity.getBufferCount());
    *engineBlockSamples = msToSamples(entity.engineRate(), entity.engineChannels(), ms);
    *deviceBlockSamples = msToSamples(rate, channels, ms);
    if (ILogger *log = processLog()) log->info(tag_, "opening: count=%d, ms=%d, lag=%d", count, ms, count * ms);
    // An empty block is refused before the device is touched, though both sizes have been written
    // by then.
    return *deviceBlockSamples > 0 && open(entity.getHardwareId(), rate, channels, ms, count);
}

bool AlsaPcm::startWorker(std::thread &worker, const char *name, std::function<void()> body) {
    std::string why;
    if (startThread(worker, ThreadClass::realTime, name, std::move(body), &why)) return true;
    if (ILogger *log = processLog()) log->error(tag_, "cannot start the device thread (%s)", why.c_str());
    return false;
}

void AlsaPcm::close() {
    if (pcm_ == nullptr) return;
    // Drop discards what is still queued instead of playing it out, so closing does not wait for
    // the ring to empty.
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
    bufferFrames_ = 0;
}

bool AlsaPcm::recover(int err, const char *call) {
    // The last argument keeps alsa-lib from printing its own message. Errors it does not handle
    // come back negative.
    const int recovered = snd_pcm_recover(pcm_, err, 1);
    if (recovered < 0) {
        logError(tag_, call, err);
        return false;
    }
    // Recovery from an overrun leaves the stream prepared but not running, and a capture worker
    // would then wait for data that never comes. An interrupted call leaves it running, so the
    // state is checked before starting it again.
    if (capture_ && snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING) return startCapture();
    return true;
}

bool AlsaPcm::waitReady(int32_t timeoutMs, bool *failed) {
    *failed = false;
    const auto began = DevicePacer::Clock::now();
    const int r = snd_pcm_wait(pcm_, timeoutMs);
    // Time-outs count too, so several waits before one transfer add up.
    timeInDevice_ += DevicePacer::Clock::now() - began;
    if (r > 0) return true;
    if (r == 0) return false;
    // An xrun or suspend shows here first; once recovered the transfer may go on.
    if (recover(r, "snd_pcm_wait")) return true;
    *failed = true;
    return false;
}

// Loops because ALSA may move fewer frames than asked. With 400 of 960 stereo frames done, the
// next call starts at sample 800 and asks for 560 frames.
bool AlsaPcm::transferAll(int16_t *samples, uint64_t frames) {
    const char *call = capture_ ? "snd_pcm_readi" : "snd_pcm_writei";
    const auto began = DevicePacer::Clock::now();
    uint64_t done = 0;
    int failures = 0;
    while (done < frames) {
        const auto left = static_cast<snd_pcm_uframes_t>(frames - done);
        int16_t *at = samples + done * static_cast<uint64_t>(channels_);
        const snd_pcm_sframes_t n = capture_ ? snd_pcm_readi(pcm_, at, left) : snd_pcm_writei(pcm_, at, left);
        if (n >= 0) {
            done += static_cast<uint64_t>(n);
            // Any successful call clears the count, so the limit applies to consecutive failures.
            failures = 0;
            continue;
        }
        // A device that keeps failing right after each recovery is as good as
        // gone: give up instead of spinning in here.
        if (++failures > kMaxRecoveriesPerBlock || !recover(static_cast<int>(n), call)) {
            // Logged only for the limit, since recover() has already logged its own failures.
            if (failures > kMaxRecoveriesPerBlock) logError(tag_, call, static_cast<int>(n));
            return false;
        }
    }
    const auto now = DevicePacer::Clock::now();
    // The pacer gets the waiting and the transfer as one duration, then the sum starts over for
    // the next block.
    pacer_.transferred(frames, timeInDevice_ + (now - began), now);
    timeInDevice_ = {};
    return true;
}

void AlsaPcm::beginPacing(uint64_t blockFrames) {
    // Discards time gathered before the worker's loop, such as the speaker's priming writes.
    timeInDevice_ = {};
    // The pacer is given the ring plus one block: 3840 + 960 = 4800 frames, or 100 ms at 48000 Hz.
    pacer_.reset(rate_, bufferFrames_ + blockFrames, DevicePacer::Clock::now());
}

void AlsaPcm::holdToRealTime(const std::function<bool()> &shouldEnd) {
    const auto until = pacer_.earliestNextTransfer();
    // Returns at once when the time has already passed. A wait of 250 ms is slept as 100, 100 and
    // 50, with shouldEnd asked before each step.
    for (auto now = DevicePacer::Clock::now(); now < until && !shouldEnd(); now = DevicePacer::Clock::now()) {
        std::this_thread::sleep_for(std::min<DevicePacer::Clock::duration>(
            until - now, std::chrono::milliseconds(kReadyWaitMs)));
    }
}

bool AlsaPcm::startCapture() {
    // Needs a prepared stream, which is the state a successful snd_pcm_hw_params leaves behind.
    const int err = snd_pcm_start(pcm_);
    if (err < 0) {
        logError(tag_, "snd_pcm_start", err);
        return false;
    }
    return true;
}
