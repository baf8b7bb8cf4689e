// File recordings: the host's begin and end requests, the recordings table and
// the Engine's recording-notification face. The requests arrive on apiCallQ
// and run on engineMainQ, which owns the table and the open inputs, so neither
// needs a lock.

#include <string>
#include <utility>
#include <vector>

#include "config/file_recording_request.h"
#include "foundation/utils_text.h"
#include "tavrix/audio/audio_input.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/engine_log.h"

namespace {

std::string copyText(const char *text) { return text != nullptr ? text : ""; }

}  // namespace

void Engine::beginFileRecording(const char *requestJson) {
    std::string json = copyText(requestJson);
    engineMainQ_->submitAndWait("beginFileRecording", [this, &json] { beginFileRecordingTask(json); });
}

void Engine::endFileRecording(const char *id) {
    std::string recordingId = copyText(id);
    engineMainQ_->submitAndWait("endFileRecording", [this, &recordingId] { endFileRecordingTask(recordingId); });
}

std::vector<std::string> Engine::fileRecordingIds() const {
    std::vector<std::string> ids;
    for (const auto &entry : fileRecordings_) ids.push_back(entry.first);
    return ids;
}

void Engine::beginFileRecordingTask(const std::string &requestJson) {
    ConfigurationObjects::FileRecordingRequest request;
    if (!request.deserialize(requestJson.c_str())) {
        EngineLog::error("beginFileRecording/cannot read the recording request");
        onAudioRecordingFailed(request.id.c_str(), "{}");
        return;
    }
    if (fileRecordings_.count(request.id) != 0) {
        // The recording in progress keeps running; the new one is refused.
        EngineLog::error("beginFileRecording/recording '%s' is already in progress", request.id.c_str());
        onAudioRecordingFailed(request.id.c_str(), "{}");
        return;
    }
    AudioInput *input = createAudioInput(0);
    if (input == nullptr) {
        EngineLog::error("cannot create audio device for recording");
        return;
    }
    std::unique_ptr<IRecording> recording;
    if (factories_.makeRecording) recording = factories_.makeRecording(this, input, request.fileName, request.maxMs);
    if (recording == nullptr) {
        EngineLog::error("beginFileRecording/this build cannot record '%s'", request.id.c_str());
        releaseAudioInput(input);
        onAudioRecordingFailed(request.id.c_str(), "{}");
        return;
    }
    FileRecording &entry = fileRecordings_[request.id];
    entry.input = input;
    entry.recording = std::move(recording);
    if (entry.recording->start()) {
        onAudioRecordingStarted(request.id.c_str(), "{}");
        return;
    }
    // A recording that never ran holds neither its input nor its id.
    EngineLog::error("beginFileRecording/recording '%s' did not start", request.id.c_str());
    fileRecordings_.erase(request.id);
    releaseAudioInput(input);
    onAudioRecordingFailed(request.id.c_str(), "{}");
}

void Engine::endFileRecordingTask(const std::string &id) {
    auto it = fileRecordings_.find(id);
    if (it == fileRecordings_.end()) return;
    FileRecording entry = std::move(it->second);
    fileRecordings_.erase(it);
    const bool written = entry.recording->stop();
    entry.recording.reset();
    releaseAudioInput(entry.input);
    // A file that could not be written is no recording that ended well.
    if (written) {
        onAudioRecordingEnded(id.c_str(), "{}");
    } else {
        onAudioRecordingFailed(id.c_str(), "{}");
    }
}

void Engine::endAllFileRecordings() {
    std::map<std::string, FileRecording> all = std::move(fileRecordings_);
    fileRecordings_.clear();
    for (auto &entry : all) {
        EngineLog::debug("endAllFileRecordings ending recording '%s'", entry.first.c_str());
        entry.second.recording->stop();
        entry.second.recording.reset();
        releaseAudioInput(entry.second.input);
    }
}

// ---- IAudioRecordingNotifications ----

void Engine::postRecordingEvent(const char *name, const char *id, const char *json, RecordingEventDelivery deliver) {
    // A plain function, not a pointer to member: the task then captures
    // nothing whose parts the compiler could think unset.
    engineMainQ_->submit(name, [this, name, i = copyText(id), j = copyText(json), deliver] {
        EngineLog::debug("%s recording '%s', '%s'", name, Utils::logSafe(i).c_str(), Utils::logSafe(j).c_str());
        if (recordingSubscriber_ != nullptr) deliver(*recordingSubscriber_, i.c_str(), j.c_str());
    });
}

#define TAVRIX_POST_RECORDING_EVENT(operation)                                                                         \
    void Engine::operation(const char *id, const char *json) {                                                         \
        postRecordingEvent(#operation, id, json,                                                                       \
                           [](IAudioRecordingNotifications &subscriber, const char *i, const char *j) {                \
                               subscriber.operation(i, j);                                                             \
                           });                                                                                         \
    }

TAVRIX_POST_RECORDING_EVENT(onAudioRecordingStarted)
TAVRIX_POST_RECORDING_EVENT(onAudioRecordingFailed)
TAVRIX_POST_RECORDING_EVENT(onAudioRecordingEnded)

#undef TAVRIX_POST_RECORDING_EVENT
