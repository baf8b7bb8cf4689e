/*
 * Keeps one input's PCM in memory and writes it out as a single file. start() checks the request,
 * subscribes to the input and prepares the buffer; each captured block then raises a power report
 * and is appended. stop() and the destructor both unsubscribe first and then go through
 * writeFileOnce(), so the file is written even when stop() was never called.
 */
#include "tavrix/engine/recording.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "foundation/tagged_log.h"
#include "tavrix/audio/audio_input.h"
#include "tavrix/codecs/rtp_payload_manager.h"
#include "tavrix/engine/engine.h"
#include "timelines/riff_utils.h"

namespace {
inline constexpr char kRecordingLogTag[] = "Recording";
using RecordingLog = TaggedLog<kRecordingLogTag>;

// The PCM codec: the input hands out processed PCM and encodes nothing for us.
constexpr int32_t kPcmCodecType = 5;
}  // namespace

Recording::Recording(Engine *engine, AudioInput *input, const std::string &fileName, uint32_t maxMs)
    : engine_(engine), notifications_(engine), input_(input), fileName_(fileName), maxMs_(maxMs) {
    // The buffer lives inside the recording: the count it starts with is
    // never released.
    buffer_.addRef();
    // Paired with the release at the end of the destructor, after the last use of the input there.
    if (input_ != nullptr) input_->addRef();
}

Recording::~Recording() {
    // After stop() the flag is already false, so the input is not unsubscribed twice.
    if (subscribed_ && engine_ != nullptr) engine_->unsubscribeFromAudioInput(input_, this);
    subscribed_ = false;
    writeFileOnce();
    RecordingLog::debug("ended recording to '%s'", fileName_.c_str());
    if (input_ != nullptr) input_->release();
}

uint32_t Recording::getRequestedEncoder() {
    RtpPayloadManager *manager = engine_ != nullptr ? engine_->getRtpPayloadManager() : nullptr;
    return manager != nullptr ? manager->codecIdForType(kPcmCodecType) : 0;
}

bool Recording::start() {
    if (fileName_.empty()) {
        RecordingLog::error("no file name specified for recording");
        return false;
    }
    // An exact, case-sensitive match. Such a recording still subscribes and reports power, but
    // gets no buffer and no file.
    nullRecording_ = fileName_ == "null";
    // 60000 is accepted, 60001 refused.
    if (maxMs_ > kMaxMs) {
        RecordingLog::error("no more than 60 seconds of recording is allowed");
        return false;
    }
    // A failure here leaves subscribed_ and started_ false, so destruction neither unsubscribes
    // nor writes a file.
    if (engine_ == nullptr || input_ == nullptr || !engine_->subscribeToAudioInput(input_, this)) {
        RecordingLog::error("subscribeToAudioInput failed");
        return false;
    }
    subscribed_ = true;
    started_ = true;
    // Nothing else keeps a power window on inputs: the recording's power
    // reports need one (100 ms of audio).
    if (!input_->hasPowerWindow()) {
        const int32_t rate = engine_->engineRate();
        const int32_t channels = engine_->engineChannels();
        // The size counts samples over all channels: 16000 Hz with 2 channels gives 3200. A rate
        // or channel count of zero or less falls back to 8000 and 1, giving 800.
        input_->createPowerWindow(static_cast<size_t>(rate > 0 ? rate : 8000) *
                                  static_cast<size_t>(channels > 0 ? channels : 1) / 10);
    }
    if (!nullRecording_) {
        // Capture callbacks run on the same queue as start(), so no block can arrive between
        // subscribing and this set-up.
        buffer_.setFormat(engine_->engineRate(), engine_->engineChannels());
        buffer_.reserveMs(maxMs_);
    }
    RecordingLog::debug("started recording to '%s'", fileName_.c_str());
    return true;
}

bool Recording::onAudioCapturePreEncode(const int16_t *samples, uint32_t count, int32_t) {
    if (input_ != nullptr && input_->hasPowerWindow()) {
        input_->updatePowerWindow(samples, count);
        const double power = input_->getMeanPower();
        RecordingLog::debug("received %zu samples, last power=%f", static_cast<size_t>(count), power);
        nlohmann::json event = {{"power", power}};
        // The text belongs to a temporary that ends with this statement, so the pointer is good
        // only during the call.
        if (notifications_ != nullptr) notifications_->onEngineAudioDeviceEvent(event.dump().c_str());
    }
    if (!nullRecording_) buffer_.write(samples, count);
    return false;
}

bool Recording::stop() {
    if (subscribed_ && engine_ != nullptr) engine_->unsubscribeFromAudioInput(input_, this);
    subscribed_ = false;
    const bool written = writeFileOnce();
    RecordingLog::debug("ended recording to '%s'", fileName_.c_str());
    return written;
}

bool Recording::writeFileOnce() {
    // A recording that never started leaves no file behind.
    if (nullRecording_ || !started_) return true;
    // Held until the function returns, so the samples stay in place while they are written.
    std::lock_guard<std::recursive_mutex> guard(buffer_.lock());
    // Ends a second pass, such as destruction after stop(), with success and no second write.
    if (!buffer_.isEnabled()) return true;
    buffer_.finalize();
    const bool written = RiffUtils::write(fileName_.c_str(), buffer_.channels(), buffer_.sampleRate(),
                                          buffer_.samples(), static_cast<size_t>(buffer_.usedCount()), nullptr, nullptr);
    // Done after a failed write too, so the audio cannot be written again later.
    buffer_.releaseMemory();
    if (!written) RecordingLog::error("cannot write recording file '%s': its audio is lost", fileName_.c_str());
    return written;
}
