#pragma once

#include <cstdint>
#include <string>

#include "tavrix/audio_input.h"

// An input that streams an audio file (signed RIFF/WAVE or raw PCM in the
// engine format) on the engine's timer. Never shared: each request makes one.
class FileMicrophone : public AudioInput {
public:
    virtual void setFilePath(const std::string &path) = 0;
    // Plays the file once plus `count` more times; with forever set it never
    // ends and the count is not used.
    virtual void setRepeat(bool forever, int32_t count) = 0;
};
