#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "foundation/tavrix_semaphore.h"
#include "tavrix/audio/alsa_pcm.h"
#include "tavrix/audio/audio_output.h"

// The platform's playback device over ALSA. The hardware id names the PCM
// ("hw:1,0", "null"; empty or "-1" is "default"). The device is opened in
// S16_LE with the descriptor's rate and channels, bufferCount periods of
// bufferMs each, and primed with silence. One worker thread asks the output
// for each block (pollIntoV2), waits for its completion (onAudioPolled) and
// writes it (snd_pcm_writei). Xruns are recovered; any other device failure
// ends the worker and records faultTimeMs, after which the owner restarts it.
class AlsaSpeaker : public AudioOutput {
public:
    AlsaSpeaker();
    ~AlsaSpeaker() override;

    // Engine threads. startDevice on an open speaker returns true at once.
    bool startDevice() override;
    void stopDevice() override;
    // Any thread: the block asked for is ready.
    void onAudioPolled(uint32_t count, uint64_t context1, uint64_t context2) override;

    bool isOpen() const { return open_.load(); }
    // Blocks the worker has written since the last start.
    uint64_t blocksWritten() const { return blocksWritten_.load(); }

private:
    void workerMain();
    bool workerShouldEnd();
    void fault();
    void close();

    std::atomic<bool> open_{false};
    std::atomic<uint64_t> blocksWritten_{0};
    // Tags each poll with the open it belongs to (its first context value).
    std::atomic<uint64_t> generation_{0};
    AlsaPcm pcm_;
    std::vector<int16_t> block_;
    TavrixSemaphore pollSemaphore_;
    std::thread worker_;
};
