#pragma once

#include <cstdint>
#include <string>

#include "tavrix/audio/i_audio_captured_notification.h"
#include "tavrix/audio/i_recording.h"
#include "timelines/audio_recording_buffer.h"

class AudioInput;
class Engine;
class IEngineNotifications;

// One audio input recorded into an unsigned WAVE file, at most 60 seconds:
// the newest maxMs of the input's processed PCM are kept in memory and
// written once, at stop or destruction. A file name of "null" records
// nothing. While recording, the input's mean power is raised as
// {"power": …} through the engine's notification face, which hands it to the
// host on a task of its own, so the host is never called from inside the
// input's capture call.
//
// Everything runs on engineMainQ (start, stop and the capture callbacks).
class Recording : public IRecording, public IAudioCapturedNotification {
public:
    // Holds a reference to the input from here to destruction.
    Recording(Engine *engine, AudioInput *input, const std::string &fileName, uint32_t maxMs);
    ~Recording() override;

    bool start() override;
    bool stop() override;

    bool onAudioCapturePreEncode(const int16_t *samples, uint32_t count, int32_t vadState) override;
    void onAudioCaptured(const uint8_t *, uint32_t, uint32_t, int32_t) override {}
    uint32_t getRequestedEncoder() override;
    int32_t getRequestedFramingMs() override { return 20; }
    int32_t getRequestedBlockCount() override { return 0; }
    bool getRequestedDtx() override { return false; }
    void onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double) override {}

    static constexpr uint32_t kMaxMs = 60000;

private:
    // False when the file was due and could not be written (logged).
    bool writeFileOnce();

    Engine *engine_;
    // The engine, as the face through which power reports leave.
    IEngineNotifications *notifications_;
    AudioInput *input_;
    std::string fileName_;
    uint32_t maxMs_;
    bool nullRecording_ = false;
    bool subscribed_ = false;
    bool started_ = false;
    AudioRecordingBuffer buffer_;
};
