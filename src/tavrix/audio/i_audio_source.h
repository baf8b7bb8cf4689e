#pragma once

#include <cstdint>

// A mixable source of decoded audio in the engine format: the inbound RTP
// processor of a remote talker, or the abstracted speaker's own face on the
// device beneath it. An output polls its sources from the device's thread (or
// from "engineMainQ"), so implementations guard their own state.
class IAudioSource {
public:
    virtual ~IAudioSource() = default;

    // Fills the levels this source wants; values it does not write stay as
    // the caller set them.
    virtual void getMixParameters(bool *mute, int *leftPercent, int *rightPercent, int *boostPercent) = 0;
    // Delivers up to maxSamples samples. With mixInto false it overwrites
    // dst[0..k); with mixInto true it adds into dst with saturation. Returns k.
    virtual unsigned pollSourceAudio(int16_t *dst, unsigned maxSamples, bool mixInto) = 0;
};
