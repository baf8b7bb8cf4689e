/*
 * Plays the engine's mix through ALSA from a worker thread. The worker waits for room in the
 * device, asks for a block, sleeps on pollSemaphore_ until onAudioPolled() reports it complete,
 * then writes it. open_ and the fault time both end the worker, and generation_ ties each
 * completion to the start that asked for it. After a fault open_ stays set, so the device must be
 * stopped before startDevice() opens it again.
 */
#include "tavrix/audio/alsa_speaker.h"

#include <algorithm>

#include "foundation/i_logger.h"
#include "foundation/utils_time.h"

namespace {

constexpr const char *kTag = "AlsaSpeaker";

} // namespace

AlsaSpeaker::AlsaSpeaker() : pcm_(kTag, false) {}

AlsaSpeaker::~AlsaSpeaker() { close(); }

bool AlsaSpeaker::startDevice() {
    if (open_.load()) return true;
    start();
    if (!pcm_.openFor(*this, &engineBlockSamples_, &deviceBlockSamples_)) {
        // The recorded time marks the output as faulted, which is what its owner looks at to
        // decide on a restart.
        setFaultTimeMs(nowMs());
        return false;
    }
    block_.assign(deviceBlockSamples_, 0);
    // The device starts on silence, the full ring of it, as the lag the
    // opening line announces.
    const uint64_t frames = deviceBlockSamples_ / static_cast<uint64_t>(getChannels());
    // Counts in frames and trims the last write to what is left of the ring: 4000 frames with
    // blocks of 960 take four full writes and one of 160. Writing more would block until the
    // device had played some.
    for (uint64_t primed = 0; primed < pcm_.bufferFrames(); primed += frames) {
        if (!pcm_.transferAll(block_.data(), std::min(frames, pcm_.bufferFrames() - primed))) {
            pcm_.close();
            setFaultTimeMs(nowMs());
            return false;
        }
    }
    // close() may leave a notification behind that would release the new worker before its block
    // is ready. The reset and the new generation must both precede the worker's first poll.
    pollSemaphore_.reset();
    generation_.fetch_add(1);
    blocksWritten_.store(0);
    open_.store(true);
    if (!pcm_.startWorker(worker_, "alsaSpeaker", [this] { workerMain(); })) {
        open_.store(false);
        pcm_.close();
        setFaultTimeMs(nowMs());
        starting_ = false;
        return false;
    }
    if (ILogger *log = processLog()) log->debug(kTag, "opened speaker {%p}", static_cast<void *>(this));
    starting_ = false;
    return true;
}

void AlsaSpeaker::stopDevice() { close(); }

void AlsaSpeaker::close() {
    if (!open_.exchange(false)) return;
    // Frees a worker waiting for its block; the block itself may still be
    // completed later by a mix pass, which only writes into block_.
    pollSemaphore_.notify();
    // Joined before the PCM is closed, because the worker may still be writing to it.
    if (worker_.joinable()) worker_.join();
    pcm_.close();
    if (ILogger *log = processLog()) log->debug(kTag, "closed speaker {%p}", static_cast<void *>(this));
}

void AlsaSpeaker::onAudioPolled(uint32_t, uint64_t context1, uint64_t) {
    // A block asked for before a restart must not release the new worker.
    if (context1 == generation_.load()) pollSemaphore_.notify();
}

bool AlsaSpeaker::workerShouldEnd() { return !open_.load() || faultTimeMs() != 0; }

void AlsaSpeaker::fault() { faultTimeMs_.exchange(nowMs()); }

void AlsaSpeaker::workerMain() {
    const uint64_t frames = deviceBlockSamples_ / static_cast<uint64_t>(getChannels());
    pcm_.beginPacing(frames);
    while (!workerShouldEnd()) {
        bool failed = false;
        if (!pcm_.waitReady(AlsaPcm::kReadyWaitMs, &failed)) {
            // No break is needed: the loop condition sees the fault time and ends the worker.
            if (failed) fault();
            continue;
        }
        pollIntoV2(block_.data(), static_cast<uint32_t>(deviceBlockSamples_), generation_.load(), 0);
        pollSemaphore_.wait();
        // The wake-up may come from close() rather than a finished block, so the state is checked
        // before block_ is played.
        if (workerShouldEnd()) break;
        if (resampler() != nullptr) {
            if (ILogger *log = processLog()) log->error(kTag, "should be resampling");
        }
        if (!pcm_.transferAll(block_.data(), frames)) {
            fault();
            break;
        }
        blocksWritten_.fetch_add(1);
        pcm_.holdToRealTime([this] { return workerShouldEnd(); });
    }
}
