#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "tavrix/audio/alsa_pcm.h"
#include "tavrix/audio/audio_input.h"

// The platform's capture device over ALSA. The hardware id names the PCM
// ("hw:1,0", "null"; empty or "-1" is "default"), opened in S16_LE with the
// descriptor's rate and channels, bufferCount periods of bufferMs each. One
// worker thread reads a block at a time (snd_pcm_readi) and hands it to the
// capture chain (notifyTargets). Xruns are recovered; any other device
// failure ends the worker, and the microphone stays silent until it is
// stopped and started again.
class AlsaMicrophone : public AudioInput {
public:
    AlsaMicrophone();
    ~AlsaMicrophone() override;

    // Engine threads. start on an open microphone returns true at once.
    bool start() override;
    void stop() override;

    bool isOpen() const { return open_.load(); }
    // Blocks the worker has handed to the capture chain since the last start.
    uint64_t blocksRead() const { return blocksRead_.load(); }

private:
    void workerMain();
    void close();

    std::atomic<bool> open_{false};
    std::atomic<uint64_t> blocksRead_{0};
    AlsaPcm pcm_;
    std::vector<int16_t> block_;
    std::thread worker_;
};
