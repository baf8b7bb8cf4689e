/*
 * Suppresses noise in place by queueing each channel's samples, running whole frames through the
 * WebRTC audio processing module and blending the result with the unprocessed signal. Input and
 * output queues per channel bridge the gap between the caller's block size and the frame size. If
 * setup fails for any channel, the whole object turns into a pass-through.
 */
#include "tavrix/codecs/denoiser.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <cstring>

#include "foundation/i_logger.h"
#include "platform/regular_file.h"
#include "tavrix/codecs/audio_samples.h"

namespace AudioUtils {

namespace {

const char *const kTag = "AudioUtils";

float clampUnit(float v) {
    if (!(v >= 0.0f)) return 0.0f;  // NaN too
    return v > 1.0f ? 1.0f : v;
}

} // namespace

Denoiser::Denoiser(int32_t rate, int32_t channels, float mix, const char *modelPath, float vadGate)
    : rate_(rate), channels_(channels < 1 ? 1 : (channels > 2 ? 2 : channels)), mix_(clampUnit(mix)),
      vadGate_(clampUnit(vadGate)) {
    ILogger *log = processLog();
    if (modelPath != nullptr && modelPath[0] != '\0') {
        // Only opened to tell the two lines apart, never read: without
        // waiting, so a FIFO or a device at the path cannot hold the caller.
        const RegularFileJudgement judged = platformJudgeRegularFile(modelPath);
        // Both outcomes only pick the log line; the built-in suppression is set up below either
        // way.
        if (!judged.ok()) {
            if (log) {
                log->warning(kTag, "Denoiser: cannot open model '%s'; using built-in (%s)", modelPath,
                             judged.reason().c_str());
            }
        } else if (log) {
            log->warning(kTag, "Denoiser: failed to load model '%s'; using built-in", modelPath);
        }
    }
    active_ = true;
    for (int32_t c = 0; c < channels_; c++) {
        ApmChannel &apm = channel_[c].apm;
        // The short-circuit order matters: the noise suppressor is reached only after create has
        // succeeded. One failing channel switches off both, so stereo is never half processed.
        if (!apm.create(rate_) || apm.apm()->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh) != 0 ||
            apm.apm()->noise_suppression()->Enable(true) != 0) {
            active_ = false;
        }
    }
    if (!active_) {
        if (log) log->warning(kTag, "Denoiser: sampling rate %d is not supported; audio passes unchanged", rate_);
        channel_[0].apm.destroy();
        channel_[1].apm.destroy();
    }
}

Denoiser::~Denoiser() = default;

// With mix 0.8, gate 0.5 and speech probability 0.25, the share is 0.5 and the weight 0.4. The
// early return for a zero gate also avoids dividing by zero. The probability belongs to the frame
// just processed, so this is called after processFrame.
float Denoiser::wetWeight(Channel &channel) const {
    if (vadGate_ <= 0.0f) return mix_;
    float p = channel.apm.apm()->noise_suppression()->speech_probability();
    float share = p / vadGate_;
    // Written as a negated test so that NaN also ends up as 0.
    if (!(share > 0.0f)) share = 0.0f;
    if (share > 1.0f) share = 1.0f;
    return mix_ * share;
}

// Reads m samples from the buffer and writes m back to it. At 16000 Hz a frame is 160 samples: a
// first call with 100 completes no frame and returns 100 zeros; a second one completes a frame,
// returns its first 100 samples and holds 60, with 40 left in the input queue.
void Denoiser::processChannel(Channel &channel, int16_t *samples, size_t m) {
    channel.input.append(samples, m);
    const size_t frame = channel.apm.frameSamples();
    if (wet_.size() < frame) wet_.resize(frame);
    size_t offset = 0;
    while (channel.input.length() - offset >= frame) {
        const int16_t *dry = channel.input.data() + offset;
        memcpy(wet_.data(), dry, frame * sizeof(int16_t));
        // When the library reports an error, the blend is skipped and wet_ is queued as it stands,
        // so the output keeps its length.
        if (channel.apm.processFrame(wet_.data()) == 0) {
            float w = wetWeight(channel);
            if (w < 1.0f) {
                for (size_t i = 0; i < frame; i++) {
                    float v = (1.0f - w) * static_cast<float>(dry[i]) + w * static_cast<float>(wet_[i]);
                    wet_[i] = saturateToInt16(static_cast<int32_t>(v));
                }
            }
        }
        channel.output.append(wet_.data(), frame);
        offset += frame;
    }
    // Consumed once after the loop, because dry points into this queue while frames are being
    // worked on.
    channel.input.consume(offset);

    size_t held = static_cast<size_t>(channel.output.length());
    if (held < m) {
        if (held > 0) memcpy(samples, channel.output.data(), held * sizeof(int16_t));
        memset(samples + held, 0, (m - held) * sizeof(int16_t));
        channel.output.consume(held);
    } else {
        memcpy(samples, channel.output.data(), m * sizeof(int16_t));
        channel.output.consume(m);
    }
}

size_t Denoiser::process(int16_t *samples, size_t n) {
    if (samples == nullptr || n == 0) return 0;
    if (channels_ == 2 && n < 2) return 0;
    if (!active_) return n;
    if (channels_ == 1) {
        processChannel(channel_[0], samples, n);
        return n;
    }
    // An odd n leaves its last sample untouched: n = 5 gives two frames, covering samples 0 to 3.
    const size_t frames = n / 2;
    // The scratch buffer only grows, so calls of a steady size stop allocating.
    if (scratch_.size() < frames) scratch_.resize(frames);
    for (int32_t c = 0; c < 2; c++) {
        for (size_t i = 0; i < frames; i++) scratch_[i] = samples[2 * i + static_cast<size_t>(c)];
        processChannel(channel_[c], scratch_.data(), frames);
        for (size_t i = 0; i < frames; i++) samples[2 * i + static_cast<size_t>(c)] = scratch_[i];
    }
    return n;
}

} // namespace AudioUtils
