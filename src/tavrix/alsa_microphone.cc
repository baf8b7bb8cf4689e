/*
 * Captures audio from an ALSA device on a worker thread and hands it block by block to the input's
 * targets. start() sizes the block, opens the device and only then launches the worker; stop() and
 * the destructor both end in close(). The atomic open_ flag is the signal between the two sides:
 * the worker runs while it is set, and whoever clears it does the teardown.
 */
#include "tavrix/alsa_microphone.h"

#include "foundation/i_logger.h"
#include "platform/platform.h"
#include "tavrix/audio_samples.h"

namespace {

constexpr const char *kTag = "AlsaMicrophone";
// How long the worker waits for captured data before it looks at the open
// flag again, so that a stop never waits on a stalled device.
constexpr int32_t kReadyWaitMs = 100;

} // namespace

AlsaMicrophone::AlsaMicrophone() : pcm_(kTag, true) {}

AlsaMicrophone::~AlsaMicrophone() { close(); }

bool AlsaMicrophone::start() {
    if (open_.load()) return true;
    if (!AudioInput::start()) return false;
    const int32_t rate = getSamplingRate();
    const int32_t channels = getChannels();
    const int32_t ms = static_cast<int32_t>(getBufferMs());
    const int32_t count = static_cast<int32_t>(getBufferCount());
    engineBlockSamples_ = msToSamples(engineRate_, engineChannels_, ms);
    deviceBlockSamples_ = msToSamples(rate, channels, ms);
    if (ILogger *log = processLog()) log->info(kTag, "opening: count=%d, ms=%d, lag=%d", count, ms, count * ms);
    // The tests run in order and stop at the first failure, so a format that yields an empty block
    // never reaches the device. The failure path also undoes the base class start.
    if (deviceBlockSamples_ == 0 || !pcm_.open(getHardwareId(), rate, channels, ms, count) || !pcm_.startCapture()) {
        pcm_.close();
        AudioInput::stop();
        return false;
    }
    // Buffer, counter and flag are set before the thread exists, because the worker uses all three
    // at once; with open_ still false it would leave its loop immediately.
    block_.assign(deviceBlockSamples_, 0);
    blocksRead_.store(0);
    open_.store(true);
    worker_ = std::thread([this] { workerMain(); });
    if (ILogger *log = processLog()) log->debug(kTag, "opened alsa microphone");
    return true;
}

void AlsaMicrophone::stop() { close(); }

void AlsaMicrophone::close() {
    // The exchange lets one caller through, so a repeated close does nothing. The join must come
    // before the device is closed, since the worker may still be inside a transfer, and it must
    // run on another thread than the worker.
    if (!open_.exchange(false)) return;
    if (worker_.joinable()) worker_.join();
    pcm_.close();
    AudioInput::stop();
    if (ILogger *log = processLog()) log->debug(kTag, "closed microphone {%p}", static_cast<void *>(this));
}

void AlsaMicrophone::workerMain() {
    setCurrentThreadName("alsaMicrophone");
    // Real-time scheduling needs privileges most processes lack; the worker
    // then runs at normal priority without a word.
    Utils::setCurrentThreadTimeCritical();
    const uint64_t frames = deviceBlockSamples_ / static_cast<uint64_t>(getChannels());
    while (open_.load()) {
        bool failed = false;
        if (!pcm_.waitReady(kReadyWaitMs, &failed)) {
            // Returning here leaves open_ set, so start() keeps reporting success without
            // reopening until stop() has run.
            if (failed) return;
            continue;
        }
        if (!pcm_.transferAll(block_.data(), frames)) return;
        // A stop may arrive during the read; that last block is dropped.
        if (!open_.load()) return;
        notifyTargets(block_.data(), deviceBlockSamples_);
        blocksRead_.fetch_add(1);
    }
}
