#pragma once

// Receiver of a file recording's events, each with the recording id and a
// JSON text that may be null. Called on the reporter's thread;
// implementations copy what they keep and return without blocking.
class IAudioRecordingNotifications {
public:
    virtual ~IAudioRecordingNotifications() = default;
    virtual void onAudioRecordingStarted(const char *id, const char *json) = 0;
    virtual void onAudioRecordingFailed(const char *id, const char *json) = 0;
    virtual void onAudioRecordingEnded(const char *id, const char *json) = 0;
};
