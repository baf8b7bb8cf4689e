#pragma once

#include <cstdint>

class AudioEntity;

// Receiver of an audio device's state changes (a group streaming a file sets
// itself on the file microphone).
class IAudioEntityNotification {
public:
    enum Event : int32_t {
        neNone = 0,
        neStartFailed = 1,
        neStarted = 2,
        neStopped = 3,
        nePlaybackCompleted = 4,
    };

    virtual ~IAudioEntityNotification() = default;
    virtual void onAudioEntityNotification(AudioEntity *entity, int32_t event) = 0;
};
