/*
 * Decides whether audio holds speech and remembers it across short pauses. configure() prepares
 * the library's detector, process() takes a majority vote over 160-sample blocks, and isSpeaking()
 * reports the held state. The public calls after construction take the mutex, and the private
 * helpers rely on their caller holding it.
 */
#include "tavrix/codecs/vad.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <cstring>

#include "foundation/system_monotonic_clock.h"

namespace AudioUtils {

namespace {

// A higher mode asks for a lower likelihood, so fewer doubtful frames pass as voice.
webrtc::VoiceDetection::Likelihood likelihoodForMode(int32_t mode) {
    switch (mode) {
    case 1:
        return webrtc::VoiceDetection::kModerateLikelihood;
    case 2:
        return webrtc::VoiceDetection::kLowLikelihood;
    case 3:
        return webrtc::VoiceDetection::kVeryLowLikelihood;
    default:
        return webrtc::VoiceDetection::kHighLikelihood;
    }
}

} // namespace

Vad::Vad(IMonotonicClock *clock) : clock_(clock != nullptr ? clock : &SystemMonotonicClock::instance()) {}

Vad::~Vad() = default;

void Vad::configure(int32_t rate, int32_t mode) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Zero until setup has succeeded, so after an unsupported rate or a failed create judgeBlock()
    // answers -1.
    rate_ = 0;
    apm_.destroy();
    if (rate != 8000 && rate != 16000) return;
    if (!apm_.create(rate)) return;
    webrtc::VoiceDetection *detection = apm_.apm()->voice_detection();
    detection->set_likelihood(likelihoodForMode(mode));
    detection->set_frame_size_ms(10);
    detection->Enable(true);
    rate_ = rate;
}

int Vad::judgeBlock(const int16_t *block) {
    if (rate_ == 0) return -1;
    const size_t frame = apm_.frameSamples();
    bool voiced = false;
    // Goes on after a voiced frame, so the detector hears all the audio in order. At 8000 Hz the
    // offsets are 0 and 80.
    for (size_t offset = 0; offset + frame <= 160; offset += frame) {
        memcpy(frame_, block + offset, frame * sizeof(int16_t));
        if (apm_.processFrame(frame_) != 0) return -1;
        if (apm_.apm()->voice_detection()->stream_has_voice()) voiced = true;
    }
    return voiced ? 1 : 0;
}

bool Vad::hangExpired() {
    // Divides down to whole milliseconds: 14,999.9 ms counts as 14,999 and has not expired.
    return (clock_->nowNs() - silenceSinceNs_) / 1000000 >= static_cast<int64_t>(hangMs_);
}

int32_t Vad::process(const int16_t *samples, size_t n) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    size_t voiced = 0;
    size_t unvoiced = 0;
    if (samples != nullptr) {
        // Samples past the last whole block are not carried over: 400 samples give two blocks and
        // the last 80 are ignored.
        for (size_t b = 0; b < n / 160; b++) {
            int result = judgeBlock(samples + b * 160);
            if (result == 1) voiced++;
            if (result == 0) unvoiced++;
        }
    }
    // A tie is silence, and so is a call with no judged block (0 against 0). Voice also cancels a
    // running hang.
    if (voiced > unvoiced) {
        speaking_ = true;
        silenceTiming_ = false;
        return kVoice;
    }
    if (speaking_) {
        if (silenceTiming_ && hangExpired()) {
            speaking_ = false;
            silenceTiming_ = false;
        }
        // Only the first silent call after speech sets the start time; later ones must not move
        // it, or the hang would never end.
        if (!silenceTiming_ && speaking_) {
            silenceSinceNs_ = clock_->nowNs();
            silenceTiming_ = true;
        }
    }
    return kSilence;
}

bool Vad::isSpeaking() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Checked here too, so the hang ends on time even when process() is no longer called.
    if (speaking_ && silenceTiming_ && hangExpired()) {
        speaking_ = false;
        silenceTiming_ = false;
    }
    return speaking_;
}

} // namespace AudioUtils
