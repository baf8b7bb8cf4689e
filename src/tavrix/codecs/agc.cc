/*
 * Runs queued PCM through one gain control per channel and collects the result for a separate
 * reader. init() must succeed first: channels_ stays 0 until then, and process() returns at once
 * while it is 0. process() splits stereo into per-channel queues, takes equal blocks from each,
 * passes them through processBlock() and appends the rejoined samples to output_, which read()
 * drains. left_ and right_ serve first as scratch for the split, then as the in-place block
 * buffers.
 */
#include "tavrix/codecs/agc.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <cstring>

#include "foundation/i_logger.h"

namespace AudioUtils {

namespace {
const char *const kTag = "AudioUtils";
}

Agc::Agc() = default;
Agc::~Agc() = default;

// Stops at the first setting the library refuses, which can leave the instance half configured;
// init() then destroys both channels.
bool Agc::configureChannel(Channel &channel, int32_t rate, int32_t mode, int32_t minLevel, int32_t maxLevel,
                           int32_t compressionGainDb, bool enableLimiter, int32_t targetLevelDb) {
    if (!channel.apm.create(rate)) return false;
    webrtc::GainControl *gain = channel.apm.apm()->gain_control();
    // Mode 3 has no case of its own and falls through to kFixedDigital, which relies on init()
    // having rejected everything outside 1 to 3.
    webrtc::GainControl::Mode libraryMode = mode == 1   ? webrtc::GainControl::kAdaptiveAnalog
                                            : mode == 2 ? webrtc::GainControl::kAdaptiveDigital
                                                        : webrtc::GainControl::kFixedDigital;
    if (gain->set_mode(libraryMode) != 0) return false;
    if (gain->set_analog_level_limits(minLevel, maxLevel) != 0) return false;
    if (gain->set_target_level_dbfs(targetLevelDb) != 0) return false;
    if (gain->set_compression_gain_db(compressionGainDb) != 0) return false;
    if (gain->enable_limiter(enableLimiter) != 0) return false;
    if (gain->Enable(true) != 0) return false;
    // The analog mode starts from the lowest allowed level, and processBlock() moves it from
    // there.
    channel.analogLevel = minLevel;
    return true;
}

bool Agc::init(int32_t rate, int32_t channels, int32_t mode, int32_t minLevel, int32_t maxLevel,
               int32_t compressionGainDb, bool enableLimiter, int32_t targetLevelDb) {
    ILogger *log = processLog();
    // Old instances and queued audio go before the arguments are checked, so a failed init()
    // leaves the object idle instead of running on earlier settings.
    for (Channel &channel : channel_) {
        channel.apm.destroy();
        channel.input.setLength(0);
    }
    output_.setLength(0);
    channels_ = 0;
    blockSamples_ = 0;
    if (mode < 1 || mode > 3) {
        if (log) log->error(kTag, "Agc: mode %d is not supported", mode);
        return false;
    }
    if (rate != 8000 && rate != 16000) {
        if (log) log->error(kTag, "Agc: sampling rate %d is not supported", rate);
        return false;
    }
    if (channels != 1 && channels != 2) {
        if (log) log->error(kTag, "Agc: %d channels are not supported", channels);
        return false;
    }
    for (int32_t c = 0; c < channels; c++) {
        if (!configureChannel(channel_[c], rate, mode, minLevel, maxLevel, compressionGainDb, enableLimiter,
                              targetLevelDb)) {
            if (log) log->error(kTag, "Agc: the gain control refused its settings");
            // The first channel may already be configured when the second is refused, so both are
            // destroyed.
            channel_[0].apm.destroy();
            channel_[1].apm.destroy();
            return false;
        }
    }
    channels_ = channels;
    mode_ = mode;
    // Must equal rate / 100, the frame size ApmChannel works out for itself, because
    // processFrame() copies that many samples from and to the block.
    blockSamples_ = rate == 8000 ? 80 : 160;
    return true;
}

bool Agc::processBlock(Channel &channel, int16_t *block) {
    webrtc::GainControl *gain = channel.apm.apm()->gain_control();
    if (mode_ == 1 && gain->set_stream_analog_level(channel.analogLevel) != 0) return false;
    if (channel.apm.processFrame(block) != 0) return false;
    // There is no microphone volume to move: the recommended level is only
    // carried into the next block, as the analog mode expects.
    if (mode_ == 1) channel.analogLevel = gain->stream_analog_level();
    return true;
}

// Both queues are emptied together so that left and right stay equally long and aligned in time.
void Agc::dropInput() {
    channel_[0].input.setLength(0);
    channel_[1].input.setLength(0);
}

void Agc::process(const int16_t *samples, size_t n) {
    if (samples == nullptr || n == 0 || channels_ == 0) return;
    if (channels_ == 1) {
        channel_[0].input.append(samples, n);
    } else {
        // Integer division leaves out an unpaired last sample: n = 5 queues two samples per
        // channel.
        const size_t frames = n / 2;
        if (left_.size() < frames) {
            left_.resize(frames);
            right_.resize(frames);
        }
        for (size_t i = 0; i < frames; i++) {
            left_[i] = samples[2 * i];
            right_[i] = samples[2 * i + 1];
        }
        channel_[0].input.append(left_.data(), frames);
        channel_[1].input.append(right_.data(), frames);
    }

    // Measuring the first queue is enough, since stereo input adds equally to both. Mono at 16000
    // Hz with 400 samples queued gives 2 blocks: 320 samples are consumed after the loop and 80
    // wait for the next call.
    const size_t blocks = static_cast<size_t>(channel_[0].input.length()) / blockSamples_;
    if (blocks == 0) return;
    if (left_.size() < blockSamples_) {
        left_.resize(blockSamples_);
        right_.resize(blockSamples_);
    }
    for (size_t b = 0; b < blocks; b++) {
        const size_t offset = b * blockSamples_;
        memcpy(left_.data(), channel_[0].input.data() + offset, blockSamples_ * sizeof(int16_t));
        // On failure the blocks finished earlier in this call stay readable in output_. The
        // failing block adds nothing for either channel, so stereo pairs remain whole.
        if (!processBlock(channel_[0], left_.data())) {
            dropInput();
            return;
        }
        if (channels_ == 1) {
            output_.append(left_.data(), blockSamples_);
            continue;
        }
        memcpy(right_.data(), channel_[1].input.data() + offset, blockSamples_ * sizeof(int16_t));
        if (!processBlock(channel_[1], right_.data())) {
            dropInput();
            return;
        }
        if (interleaved_.size() < 2 * blockSamples_) interleaved_.resize(2 * blockSamples_);
        for (size_t i = 0; i < blockSamples_; i++) {
            interleaved_[2 * i] = left_[i];
            interleaved_[2 * i + 1] = right_[i];
        }
        output_.append(interleaved_.data(), 2 * blockSamples_);
    }
    channel_[0].input.consume(blocks * blockSamples_);
    if (channels_ == 2) channel_[1].input.consume(blocks * blockSamples_);
}

// n counts single samples, not stereo pairs: an odd n on stereo ends on a left sample, and the
// next read starts with its right one.
size_t Agc::read(int16_t *dst, size_t n) {
    if (dst == nullptr || n == 0) return 0;
    size_t count = static_cast<size_t>(output_.length());
    if (count > n) count = n;
    if (count == 0) return 0;
    memcpy(dst, output_.data(), count * sizeof(int16_t));
    output_.consume(count);
    return count;
}

} // namespace AudioUtils
