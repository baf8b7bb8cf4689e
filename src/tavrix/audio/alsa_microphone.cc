/*
 * Runs ALSA capture on a worker thread that reads one block, passes it to the targets and then
 * waits for real time to catch up. AlsaPcm does the device work, while open_ tells the worker how
 * long to go on. The device is opened before the worker starts and closed only after it has been
 * joined.
 */
#include "tavrix/audio/alsa_microphone.h"

#include "foundation/i_logger.h"

namespace {

constexpr const char *kTag = "AlsaMicrophone";

} // namespace

AlsaMicrophone::AlsaMicrophone() : pcm_(kTag, true) {}

AlsaMicrophone::~AlsaMicrophone() { close(); }

bool AlsaMicrophone::start() {
    if (open_.load()) return true;
    if (!AudioInput::start()) return false;
    // Closing is harmless when the open itself failed, so one path serves both failures.
    if (!pcm_.openFor(*this, &engineBlockSamples_, &deviceBlockSamples_) || !pcm_.startCapture()) {
        pcm_.close();
        AudioInput::stop();
        return false;
    }
    block_.assign(deviceBlockSamples_, 0);
    blocksRead_.store(0);
    // Set before the thread starts, because the worker's loop tests it first; a failed thread
    // start takes it back.
    open_.store(true);
    if (!pcm_.startWorker(worker_, "alsaMicrophone", [this] { workerMain(); })) {
        open_.store(false);
        pcm_.close();
        AudioInput::stop();
        return false;
    }
    if (ILogger *log = processLog()) log->debug(kTag, "opened alsa microphone");
    return true;
}

void AlsaMicrophone::stop() { close(); }

void AlsaMicrophone::close() {
    if (!open_.exchange(false)) return;
    // The worker uses pcm_ and block_ until it is joined, so the device is closed afterwards.
    if (worker_.joinable()) worker_.join();
    pcm_.close();
    AudioInput::stop();
    if (ILogger *log = processLog()) log->debug(kTag, "closed microphone {%p}", static_cast<void *>(this));
}

void AlsaMicrophone::workerMain() {
    // Samples count every channel, frames count them together: 1920 stereo samples are 960 frames.
    const uint64_t frames = deviceBlockSamples_ / static_cast<uint64_t>(getChannels());
    pcm_.beginPacing(frames);
    while (open_.load()) {
        bool failed = false;
        if (!pcm_.waitReady(AlsaPcm::kReadyWaitMs, &failed)) {
            if (failed) return;
            continue;
        }
        if (!pcm_.transferAll(block_.data(), frames)) return;
        if (!open_.load()) return;
        notifyTargets(block_.data(), deviceBlockSamples_);
        blocksRead_.fetch_add(1);
        pcm_.holdToRealTime([this] { return !open_.load(); });
    }
}
