#pragma once

#include <cstdint>

// The engine's internal audio format (the policy's "internalRate" and
// "internalChannels" after the engine has checked them), as the payload
// manager reads it for every codec it creates.
class IEngineAudioFormat {
public:
    virtual ~IEngineAudioFormat() = default;
    virtual int32_t engineRate() = 0;
    virtual int32_t engineChannels() = 0;
};
