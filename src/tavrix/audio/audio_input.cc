/*
 * Takes PCM blocks from a capture device's thread, moves them to the engine's main queue and turns
 * them into packets for the subscribed targets. notifyTargets puts a block into a pooled buffer
 * and queues it; processCapturedBlock then denoises, measures and levels it and feeds the
 * encoders. subscribe and unsubscribe keep one encoder per codec setup, alive as long as it has a
 * target. setEngine must come before subscribing or delivering, since the encoder registry, the
 * pool and the queue are all reached through the engine.
 */
#include "tavrix/audio/audio_input.h"

#include <algorithm>
#include <memory>
#include <string>

#include "config/engine_policy.h"
#include "foundation/i_logger.h"
#include "foundation/task_executor.h"
#include "media/pool_shortage_log.h"
#include "media/referenced_buffer.h"
#include "tavrix/audio/i_audio_captured_notification.h"
#include "tavrix/audio/i_audio_engine.h"
#include "tavrix/codecs/agc.h"
#include "tavrix/codecs/denoiser.h"
#include "tavrix/codecs/i_encoder.h"
#include "tavrix/codecs/rtp_payload_manager.h"
#include "tavrix/codecs/vad.h"

namespace {

constexpr const char *kTag = "AudioInput";

// The pooled copy of one block and the reference on its input, released
// together whether the task runs, is cancelled or is dropped by a queue that
// no longer accepts tasks: a dropped task must not leak either.
class CapturedBlock {
public:
    // Takes over the reference that came with the buffer but adds one on the input, so the input
    // cannot be deleted while a task is waiting.
    CapturedBlock(AudioInput *input, ReferencedBuffer *buffer) : input_(input), buffer_(buffer) { input_->addRef(); }
    ~CapturedBlock() {
        buffer_->release();
        input_->release();
    }
    CapturedBlock(const CapturedBlock &) = delete;
    CapturedBlock &operator=(const CapturedBlock &) = delete;

    void run() {
        // length() is in bytes and a sample takes two: 1920 bytes are 960 samples.
        input_->processCapturedBlock(reinterpret_cast<int16_t *>(buffer_->data()), buffer_->length() / 2);
    }

private:
    AudioInput *input_;
    ReferencedBuffer *buffer_;
};

} // namespace

AudioInput::AudioInput() {
    AudioEntity::setChannels(1);
    AudioEntity::setDirection(1);
}

AudioInput::~AudioInput() { unsubscribeAll(); }

bool AudioInput::start() {
    ILogger *log = processLog();
    if (log) log->debug(kTag, "starting: %s", descriptor_.toString().c_str());
    if (isDenoiseEnabled()) {
        createDenoiser(engineRate_, engineChannels_);
        if (log) log->info(kTag, "denoising enabled for: %s", descriptor_.toString().c_str());
    }
    // Converts from device to engine format: a 16000 Hz mono device under a 48000 Hz mono engine
    // needs it, equal formats do not.
    if (getSamplingRate() != engineRate_ || getChannels() != engineChannels_) {
        createResampler(getSamplingRate(), getChannels(), engineRate_, engineChannels_);
    }
    return true;
}

// Subscribers and their encoders stay in place, so the device can be started again for the same
// targets.
void AudioInput::stop() { resetPowerWindow(); }

void AudioInput::setEngine(IAudioEngine *engine) { engine_ = engine; }

const ConfigurationObjects::EnginePolicyAudio &AudioInput::getAudioPolicy() { return engine_->policy().audio; }

uint64_t AudioInput::subscribe(IAudioCapturedNotification *target, bool *added, bool *failed) {
    *failed = false;
    ILogger *log = processLog();
    for (const auto &entry : encoders_) {
        for (const Subscriber &s : entry->targets) {
            if (s.target != target) continue;
            if (log) log->fatal(kTag, "found %p already subscribed!", static_cast<void *>(target));
            *added = false;
            return subscriptionCount_;
        }
    }
    *added = true;
    const uint32_t codecId = target->getRequestedEncoder();
    int32_t framingMs = target->getRequestedFramingMs();
    const int32_t blockCount = target->getRequestedBlockCount();
    const bool dtx = target->getRequestedDtx();
    // A block count overrides framing, so for one codec, requests for 2 blocks with 20 ms and with
    // 60 ms framing both look up framing 0 and share an encoder.
    if (blockCount > 0) framingMs = 0;

    EncoderEntry *entry = nullptr;
    for (const auto &candidate : encoders_) {
        if (candidate->codecId == codecId && candidate->framingMs == framingMs &&
            candidate->blockCount == blockCount) {
            entry = candidate.get();
            break;
        }
    }
    if (entry == nullptr) {
        RtpPayloadManager *registry = engine_ != nullptr ? engine_->getRtpPayloadManager() : nullptr;
        std::unique_ptr<IEncoder> encoder = registry != nullptr ? registry->createEncoder(codecId, dtx) : nullptr;
        if (encoder == nullptr) {
            if (log) log->error(kTag, "cannot create encoder %u / %d", codecId, framingMs);
            *failed = true;
            // *added is already true on this path, so the caller has to read *failed to learn that
            // nothing was subscribed.
            return subscriptionCount_;
        }
        encoder->setFramingMs(static_cast<uint16_t>(framingMs));
        encoder->setBlockCount(static_cast<uint16_t>(blockCount));
        encoder->start();
        auto created = std::make_unique<EncoderEntry>();
        created->codecId = codecId;
        created->framingMs = framingMs;
        created->blockCount = blockCount;
        created->encoder = std::move(encoder);
        entry = created.get();
        encoders_.push_back(std::move(created));
        if (log) log->debug(kTag, "added encoder %u / %d / %p", codecId, framingMs, static_cast<void *>(entry->encoder.get()));
    }
    entry->targets.push_back({target, true});
    IEncoder &encoder = *entry->encoder;
    // The target is told what the encoder reports, not what was asked for, as the encoder may have
    // settled on other values.
    target->onAudioCaptureProvidedInfo(encoder.rtpPayloadType, encoder.getRtpTsMultiplier(), encoder.getFramingMs(),
                                       encoder.getBlockCount(), encoder.getSmoothingTxMs());
    return ++subscriptionCount_;
}

uint64_t AudioInput::unsubscribe(IAudioCapturedNotification *target, bool *removed) {
    *removed = false;
    for (auto entry = encoders_.begin(); entry != encoders_.end(); ++entry) {
        auto &targets = (*entry)->targets;
        auto found = std::find_if(targets.begin(), targets.end(),
                                  [target](const Subscriber &s) { return s.target == target; });
        if (found == targets.end()) continue;
        targets.erase(found);
        --subscriptionCount_;
        if (targets.empty()) {
            ILogger *log = processLog();
            if (log) log->debug(kTag, "deleting encoder %p", static_cast<void *>((*entry)->encoder.get()));
            deleteEncoder(**entry);
            encoders_.erase(entry);
        }
        *removed = true;
        // subscribe admits a target only once, so the search can end. It must end here also
        // because the erase above may have invalidated the iterator.
        break;
    }
    return subscriptionCount_;
}

void AudioInput::unsubscribeAll() {
    for (auto &entry : encoders_) deleteEncoder(*entry);
    encoders_.clear();
    subscriptionCount_ = 0;
}

void AudioInput::deleteEncoder(EncoderEntry &entry) {
    if (entry.encoder != nullptr) entry.encoder->stop();
    entry.encoder.reset();
}

void AudioInput::notifyTargets(const int16_t *samples, size_t count) {
    if (engine_ == nullptr) return;
    ReferencedBuffer *buffer = engine_->allocateInputAudioBuffer(samples, count);
    if (buffer == nullptr) {
        logPoolShortage(kLogWarning, kTag, PoolCap::kBuffers, "no buffer for captured audio - dropped");
        return;
    }
    auto block = std::make_shared<CapturedBlock>(this, buffer);
    // A refused task is destroyed with its block, which releases both.
    engine_->engineMainQ().submit("notifyTargets", [block] { block->run(); });
}

void AudioInput::processCapturedBlock(int16_t *samples, size_t n) {
    if (n == 0 || samples == nullptr) return;
    // The order decides what each stage sees: voice activity is judged on denoised samples, before
    // gain control changes their level. The denoiser and the gain control may each return another
    // count, hence the second test for zero.
    if (denoiser_ != nullptr) n = denoiser_->process(samples, n);
    const int32_t vadState = vad_ != nullptr ? vad_->process(samples, n) : 0;
    if (agc_ != nullptr) {
        agc_->process(samples, n);
        n = agc_->read(samples, n);
    }
    if (n == 0) return;

    const uint32_t count = static_cast<uint32_t>(n);
    bool anyAccepted = false;
    for (auto &entry : encoders_) {
        for (Subscriber &s : entry->targets) {
            // All targets are asked before anything is encoded, so a block that none of them
            // accepts never reaches an encoder. A target must not subscribe or unsubscribe from
            // these callbacks, because the lists are being walked.
            s.accepted = s.target->onAudioCapturePreEncode(samples, count, vadState);
            anyAccepted = anyAccepted || s.accepted;
        }
    }
    if (!anyAccepted) return;

    if (saveFile_ != nullptr) fwrite(samples, sizeof(int16_t), n, saveFile_);
    for (auto &entry : encoders_) {
        IEncoder &encoder = *entry->encoder;
        encoder.addPcm(samples, n, vadState);
        // One block can complete several packets or none, so the encoder is drained until it
        // returns zero or less.
        for (;;) {
            uint64_t samplesOut = 0;
            const int64_t bytes = encoder.encode(encodeScratch_, kEncodeScratchBytes, samplesOut);
            if (bytes <= 0) break;
            for (Subscriber &s : entry->targets) {
                // encodeScratch_ is overwritten by the next encode call, so the bytes are good
                // only during this callback.
                s.target->onAudioCaptured(encodeScratch_, static_cast<uint32_t>(bytes), static_cast<uint32_t>(samplesOut),
                                          vadState);
            }
        }
    }
}
