/*
 * Mixes registered sources into blocks that a device asks for, and opens and closes that device as
 * sources come and go. The first addSource calls startDevice. The device then calls pollIntoV2,
 * which queues mixSources on the engine's main queue or, in push mode, serves samples stored by
 * pushAudio; the result comes back through onAudioPolled. Removing the last source only notes the
 * time, and checkInactivity shuts the device down later. sourcesMutex_ guards the source list and
 * the mixing itself, pushMutex_ the push buffer.
 */
#include "tavrix/audio/audio_output.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "config/engine_policy.h"
#include "foundation/i_logger.h"
#include "foundation/i_monotonic_clock.h"
#include "foundation/task_executor.h"
#include "foundation/utils_time.h"
#include "tavrix/audio/i_audio_engine.h"
#include "tavrix/audio/i_audio_source.h"
#include "tavrix/codecs/agc.h"
#include "tavrix/codecs/audio_samples.h"
#include "tavrix/codecs/denoiser.h"

namespace {

constexpr const char *kTag = "AudioOutput";
constexpr uint64_t kInactivityStopMs = 5000;

// One block asked for through pollIntoV2 and the reference on its output.
// When the task never runs (refused, cancelled by shutdown, dropped by a
// queue that no longer accepts tasks) the device still gets a silent block,
// so that a worker waiting for its completion is never left hanging.
class PolledBlock {
public:
    PolledBlock(AudioOutput *output, int16_t *dst, uint32_t count, uint64_t context1, uint64_t context2)
        : output_(output), dst_(dst), count_(count), context1_(context1), context2_(context2) {
        // The reference keeps the output alive until the block has been delivered, even if its
        // last user lets go meanwhile.
        output_->addRef();
    }
    ~PolledBlock() {
        if (!mixed_) {
            std::fill(dst_, dst_ + count_, static_cast<int16_t>(0));
            output_->onAudioPolled(count_, context1_, context2_);
        }
        // A false -Wfree-nonheap-object of g++ 12 in the Release build: it
        // guesses that release(), deleteThis() and the destructor are
        // ReferenceCountedObject's own, inlines them behind a check of each
        // vtable entry, and warns that the guessed path deletes the base
        // part, which lies inside the AudioOutput. That path never runs: an
        // AudioOutput's destructor entry is never the base's, so the check
        // fails and the real destructor frees the whole object. The warning
        // goes with -fno-devirtualize-speculatively.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
        output_->release();
#pragma GCC diagnostic pop
    }
    PolledBlock(const PolledBlock &) = delete;
    PolledBlock &operator=(const PolledBlock &) = delete;

    void run() {
        // Set before mixing because mixSources itself reports completion; the destructor must not
        // report the block a second time.
        mixed_ = true;
        output_->mixSources(dst_, count_, context1_, context2_);
    }

private:
    AudioOutput *output_;
    int16_t *dst_;
    uint32_t count_;
    uint64_t context1_;
    uint64_t context2_;
    bool mixed_ = false;
};

} // namespace

AudioOutput::AudioOutput() {
    AudioEntity::setChannels(2);
    AudioEntity::setDirection(2);
}

AudioOutput::~AudioOutput() = default;

uint64_t AudioOutput::nowMs() {
    if (clock_ != nullptr) return static_cast<uint64_t>(clock_->nowMs());
    return Utils::steadyNowMs();
}

TaskExecutor *AudioOutput::mainQueue() { return engine_ != nullptr ? &engine_->engineMainQ() : nullptr; }

bool AudioOutput::start() {
    std::lock_guard<std::mutex> lock(pushMutex_);
    pushBuffer_.clear();
    // Half a second of interleaved audio: 2 channels at 48000 Hz give 48000 samples. The cast
    // widens the product before it can overflow.
    const int64_t capacity = static_cast<int64_t>(engineChannels_) * engineRate_ / 2;
    pushCapacity_ = capacity > 0 ? static_cast<size_t>(capacity) : 0;
    pushBuffer_.reserve(pushCapacity_);
    faultTimeMs_.exchange(0);
    starting_ = true;
    return true;
}

void AudioOutput::stop() {
    if (sourceCount() > 0) {
        if (ILogger *log = processLog()) log->warning(kTag, "stopping an audio output device that has registered sources");
    }
    shutdown();
}

void AudioOutput::mute() {
    if (ILogger *log = processLog()) log->fatal(kTag, "cannot call mute on this device!");
}

void AudioOutput::unmute() {
    if (ILogger *log = processLog()) log->fatal(kTag, "cannot call unmute on this device!");
}

bool AudioOutput::setVolumeLevels(int32_t, int32_t) {
    if (ILogger *log = processLog()) log->fatal(kTag, "cannot set volume levels on this device!");
    return false;
}

void AudioOutput::setEngine(IAudioEngine *engine) { engine_ = engine; }

const ConfigurationObjects::EnginePolicyAudio &AudioOutput::getAudioPolicy() { return engine_->policy().audio; }

void AudioOutput::checkInactivity() {
    {
        std::lock_guard<std::mutex> lock(sourcesMutex_);
        // Zero means that no removal is pending, either because none happened or because shutdown
        // cleared it.
        if (lastSourceRemovedMs_ == 0 || !sources_.empty()) return;
        // A last removal at 10000 ms keeps the device open through 15000 and lets it close from
        // 15001.
        if (nowMs() - lastSourceRemovedMs_ <= kInactivityStopMs) return;
    }
    if (ILogger *log = processLog()) log->debug(kTag, "stopping audio output device %d due to inactivity", getDeviceId());
    // Called with sourcesMutex_ released, since shutdown locks it again and std::mutex is not
    // recursive.
    shutdown();
}

void AudioOutput::addSource(IAudioSource *source) {
    if (source == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(sourcesMutex_);
        if (std::find(sources_.begin(), sources_.end(), source) != sources_.end()) return;
        sources_.push_back(source);
        // Only the step from none to one source prepares and opens the device; later sources join
        // the mix.
        if (sources_.size() != 1) return;
        // Made under the lock: a mix pass on another thread uses them.
        if (getSamplingRate() != engineRate_ || getChannels() != engineChannels_) {
            createResampler(engineRate_, engineChannels_, getSamplingRate(), getChannels());
        }
        if (isDenoiseEnabled()) {
            createDenoiser(engineRate_, engineChannels_);
            if (ILogger *log = processLog()) {
                log->info(kTag, "denoising enabled for: %s", descriptor_.toString().c_str());
            }
        }
    }
    // Outside the lock: opening a device may register timers or wait for
    // threads that mix.
    startDevice();
}

void AudioOutput::removeSource(IAudioSource *source) {
    // A mix pass holds this mutex while it polls, so once the call returns no pass is still using
    // the source. For the same reason a source must not add or remove sources while it is being
    // polled.
    std::lock_guard<std::mutex> lock(sourcesMutex_);
    auto found = std::find(sources_.begin(), sources_.end(), source);
    if (found == sources_.end()) return;
    lastSourceRemovedMs_ = nowMs();
    sources_.erase(found);
}

void AudioOutput::removeAllSources() {
    std::lock_guard<std::mutex> lock(sourcesMutex_);
    // An already empty list keeps its old removal time, so repeated calls do not postpone the
    // inactivity stop.
    if (sources_.empty()) return;
    sources_.clear();
    lastSourceRemovedMs_ = nowMs();
}

size_t AudioOutput::sourceCount() {
    std::lock_guard<std::mutex> lock(sourcesMutex_);
    return sources_.size();
}

void AudioOutput::onAudioPolled(uint32_t, uint64_t, uint64_t) {
    if (ILogger *log = processLog()) log->fatal(kTag, "override onAudioPolled!");
}

bool AudioOutput::restartDevice() {
    stopDevice();
    return startDevice();
}

void AudioOutput::shutdown() {
    // Cancelled blocks are completed with silence as they are destroyed, so this comes before
    // stopDevice, which may have to wait for a worker expecting one.
    if (TaskExecutor *queue = mainQueue()) queue->cancelPendingFor(this);
    stopDevice();
    {
        std::lock_guard<std::mutex> lock(sourcesMutex_);
        lastSourceRemovedMs_ = 0;
    }
    std::lock_guard<std::mutex> lock(pushMutex_);
    pushBuffer_.clear();
}

void AudioOutput::pollIntoV2(int16_t *dst, uint32_t count, uint64_t context1, uint64_t context2) {
    if (pushMode_) {
        size_t k = 0;
        {
            std::lock_guard<std::mutex> lock(pushMutex_);
            k = std::min<size_t>(count, pushBuffer_.size());
            std::copy(pushBuffer_.begin(), pushBuffer_.begin() + static_cast<ptrdiff_t>(k), dst);
            pushBuffer_.erase(pushBuffer_.begin(), pushBuffer_.begin() + static_cast<ptrdiff_t>(k));
        }
        // Beyond k the block is silence, never the previous block replayed.
        std::fill(dst + k, dst + count, static_cast<int16_t>(0));
        // With 400 samples pushed and 960 wanted, the block is 400 samples and 560 zeros, and 400
        // is reported; with nothing pushed, 960 zeros are reported as a full block.
        onAudioPolled(k > 0 ? static_cast<uint32_t>(k) : count, context1, context2);
        return;
    }
    TaskExecutor *queue = mainQueue();
    // Without a queue the block dies at the end of this function and its destructor calls
    // onAudioPolled on the caller's thread, so callers must be ready for completion before this
    // returns.
    auto block = std::make_shared<PolledBlock>(this, dst, count, context1, context2);
    const bool queued = queue != nullptr && queue->submit("pollIntoV2", [block] { block->run(); }, 0, this);
    if (!queued) {
        if (ILogger *log = processLog()) log->error(kTag, "pollIntoV2 submission failure");
    }
}

void AudioOutput::pushAudio(const int16_t *samples, size_t count) {
    if (samples == nullptr || count == 0) return;
    std::lock_guard<std::mutex> lock(pushMutex_);
    // Only the newest pushCapacity_ samples of an oversized push are kept; with a capacity of zero
    // nothing is stored.
    if (count >= pushCapacity_) {
        pushBuffer_.assign(samples + (count - pushCapacity_), samples + count);
        return;
    }
    if (pushBuffer_.size() + count > pushCapacity_) {
        // The oldest samples make room: with a capacity of 48000 and 47000 held, a push of 2000
        // drops the first 1000.
        pushBuffer_.erase(pushBuffer_.begin(),
                          pushBuffer_.begin() + static_cast<ptrdiff_t>(pushBuffer_.size() + count - pushCapacity_));
    }
    pushBuffer_.insert(pushBuffer_.end(), samples, samples + count);
}

size_t AudioOutput::pushedSamples() {
    std::lock_guard<std::mutex> lock(pushMutex_);
    return pushBuffer_.size();
}

uint32_t AudioOutput::mixSources(int16_t *dst, uint32_t n, uint64_t context1, uint64_t context2) {
    {
        std::lock_guard<std::mutex> lock(sourcesMutex_);
        std::fill(dst, dst + n, static_cast<int16_t>(0));
        uint32_t longest = 0;
        bool first = true;
        for (IAudioSource *source : sources_) {
            bool mute = false;
            int left = 0;
            int right = 0;
            int boost = 0;
            source->getMixParameters(&mute, &left, &right, &boost);
            uint32_t k = 0;
            // With nothing to adjust, the source writes straight into dst. The last argument is
            // false for the first source, whose samples begin the mix, and true for later ones,
            // which add to it.
            if (!mute && left == 100 && right == 100 && boost == 0) {
                k = std::min(source->pollSourceAudio(dst, n, !first), n);
            } else {
                if (mixScratch_.size() < n) mixScratch_.resize(n);
                // Muted sources are polled too and their length counts, but their samples never
                // reach dst.
                k = std::min(source->pollSourceAudio(mixScratch_.data(), n, false), n);
                if (k > 0 && !mute) {
                    int16_t *scratch = mixScratch_.data();
                    if (boost != 0) applyBoost(scratch, k, 1, boost);
                    if (left != 100 || right != left) {
                        if (engineChannels_ == 2) {
                            // Stereo volume counts in frames: 960 interleaved samples are 480 left
                            // and right pairs.
                            applyVolumeLevels(scratch, k / 2, 2, left, right);
                        } else {
                            applyVolumeLevels(scratch, k, 1, left, right);
                        }
                    }
                    if (first) {
                        std::copy(scratch, scratch + k, dst);
                    } else {
                        mixSamplesClipped(scratch, dst, k);
                    }
                }
            }
            if (first && k < n) std::fill(dst + k, dst + n, static_cast<int16_t>(0));
            longest = std::max(longest, k);
            first = false;
        }
        updatePowerWindow(dst, n);
        if (saveFile_ != nullptr) fwrite(dst, sizeof(int16_t), n, saveFile_);
        if (longest < n) std::fill(dst + longest, dst + n, static_cast<int16_t>(0));
        if (denoiser_ != nullptr) denoiser_->process(dst, n);
        if (agc_ != nullptr) {
            agc_->process(dst, n);
            // Gain control may hand back fewer samples, and that smaller count is what the device
            // is told.
            n = static_cast<uint32_t>(agc_->read(dst, n));
        }
    }
    // Called outside the lock, so that a device's completion handler may use methods that take
    // sourcesMutex_.
    onAudioPolled(n, context1, context2);
    return n;
}
