#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavrix/audio/audio_input.h"
#include "tavrix/audio/cached_audio_resource.h"
#include "tavrix/audio/file_load_budget.h"
#include "tavrix/audio/i_high_res_timer_notification.h"
#include "tavrix/audio/riff_reader_seam.h"

// An input that streams an audio file (signed RIFF/WAVE, or raw PCM in the
// engine format) to its targets. A thread of its own ("fileMicrophone")
// loads and converts the file once, then the input registers on the engine's
// 10 ms core timer, whose ticks are tasks on "engineMainQ", and sends one
// block every uriStreamingIntervalMs / 10 ticks straight from the cached
// samples. A last part shorter than a block goes out zero-padded. Events go
// to the event sink: neStartFailed, neStarted, nePlaybackCompleted,
// neStopped. Never shared: each request makes one. While registered on the
// timer the timer holds a reference on it, and the loading thread holds one
// while it runs.
//
// Nothing on engineMainQ waits for the file: checkFile judges it without
// waiting, the load opens it again and reads what it judges there, raw PCM
// or a WAVE file (through the RIFF reader), within
// CachedAudioResource::kMaxFileBytes, through openers that never wait, and
// a stop during the load does not wait for it.
//
// The load is bulk work: its thread runs in the normal scheduling class
// whatever thread started it (engineMainQ runs real-time), it takes one of
// the process's FileLoadTurns before it reads (and converts only while the
// turn counts among the running ones), and its share of the
// process's FileLoadBudget before it allocates, which it keeps, fitted to
// the samples the cache holds, until the input stops: a load whose share
// does not fit fails the start ("cannot load file '<path>' (it needs N
// bytes, more than the L left of the M bytes that file transmits may
// hold)"). A stop (the transmit ended, or the engine stopped) frees the
// samples and gives the share back at once, whoever still holds a reference
// to the input, since a start loads the file anew; it cancels a load: one
// waiting for its turn leaves at once, one under way gives up at its next
// look between blocks of the samples (at most 1 MiB read or 16384 frames
// converted; a WAVE file's "cert", "json" and "sig " chunks are read whole
// before it). Either way the thread then frees what it loaded and ends on
// its own, touching neither the engine nor the event sink.
class FileMicrophone : public AudioInput, public IHighResTimerNotification {
public:
    static constexpr uint64_t kTickNanos = 10000000;

    ~FileMicrophone() override;

    virtual void setFilePath(const std::string &path);
    // Judges the file as the load will take it, without waiting and reading
    // nothing (CachedAudioResource::checkFile); a file that cannot be loaded
    // gives the error line "cannot open file '<path>' (<reason>)" and false.
    // runs on engineMainQ, before start
    virtual bool checkFile();
    // Plays the file once plus `count` more times; with forever set it never
    // ends and the count is not used.
    virtual void setRepeat(bool forever, int32_t count);
    // The RIFF/WAVE reader; by default the library's current one.
    void setWaveReader(RiffReadFunction reader) { waveReader_ = std::move(reader); }

    bool start() override;
    // runs on engineMainQ, where the ticks that read the samples run
    void stop() override;
    // Never: each file request makes an input of its own, and a stopped one
    // holds nothing that would make the next start faster.
    bool keptOpenWhenUnused() const override { return false; }

    void onTimerTickBegin(uint64_t, uint64_t) final {}
    // runs on engineMainQ
    void onTimerTick(uint64_t intervalNanos, uint64_t tick) override;
    void onTimerTickEnd(uint64_t, uint64_t) final {}
    void timerAddRef() override { addRef(); }
    void timerRelease() override { release(); }
    bool hasTickBoundaries() const override { return false; }

    bool isStreaming() const { return streaming_.load(); }
    // Set once the file is loaded and the timer armed.
    bool isLoaded() const { return loaded_.load(); }
    uint64_t blockSamples() const { return blockSamples_; }
    // The samples the cache holds; read only while no load runs.
    uint64_t cachedSamples() const { return resource_.sampleCount(); }
    uint64_t ticksPerBlock() const { return ticksPerBlock_; }

private:
    enum class LoadOutcome { loaded, unreadable, unsupported, cancelled };

    void stream();
    // Takes a turn, then reads and converts the file; on the thread.
    LoadOutcome load();
    // Makes the input's share of the budget `bytes`, or says why it cannot
    // (false, the share unchanged); on the loading thread.
    bool resizeShare(uint64_t bytes);
    void notifySink(int32_t event);
    void endStreaming();
    // Tells the thread's load, if any, that it is no longer wanted.
    void cancelLoad();
    // Frees the cached samples and gives the share back; on whichever thread
    // alone touches the cache then (the stop's, or the loading thread's as
    // it leaves after a stop that did not wait for it).
    void dropSamples();

    std::thread thread_;
    std::atomic<bool> streaming_{false};
    std::atomic<bool> loaded_{false};
    std::atomic<bool> timerRegistered_{false};
    // From start until the thread has left its load (under wakeMutex_).
    bool loading_ = false;
    // From start until the thread has ended, including one a stop left to
    // end on its own.
    std::atomic<bool> threadRunning_{false};
    // Set by a stop (and the destructor), cleared by start; the load looks
    // at it between blocks.
    std::atomic<bool> loadCancelled_{false};
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::string filePath_;
    // Taken by start on engineMainQ, so the thread never reads the policy.
    int32_t intervalMs_ = 0;
    uint64_t ticksPerBlock_ = 0;
    int64_t tickCountdown_ = 0;
    uint64_t blockSamples_ = 0;
    uint64_t position_ = 0;
    int32_t repeatsLeft_ = 0;
    bool repeatForever_ = false;
    // Declared before the cache, so that the share goes only once the
    // samples have.
    FileLoadBudget::Share memory_{FileLoadBudget::shared()};
    CachedAudioResource resource_;
    RiffReadFunction waveReader_;
    std::vector<int16_t> paddedBlock_;
};
