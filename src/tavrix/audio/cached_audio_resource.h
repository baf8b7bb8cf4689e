#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/reference_counted_object.h"
#include "tavrix/audio/riff_reader_seam.h"

// An audio file read once into memory: a signed RIFF/WAVE file (through the
// library's RIFF reader) or raw 16-bit PCM, converted once to the format it
// will be played in.
class CachedAudioResource : public ReferenceCountedObject {
public:
    // The most a file may hold: 64 MiB, 17 min 28 s of raw PCM in the
    // engine's largest format (16000 Hz stereo), 35 min at 16000 Hz mono or
    // 8000 Hz stereo, 69 min 54 s at 8000 Hz mono.
    static constexpr uint64_t kMaxFileBytes = uint64_t{64} * 1024 * 1024;

    // Opens path without waiting (a FIFO or a device cannot hold the caller)
    // and judges it on the descriptor, reading nothing: empty when it is a
    // regular file of at most kMaxFileBytes, otherwise why it cannot be
    // loaded ("no such file", "it is a FIFO (named pipe), not a regular
    // file", "it holds N bytes, more than the limit of M", ...).
    static std::string checkFile(const std::string &path);

    // Reads a RIFF/WAVE file with the given reader; with none, the library's
    // current reader. False when there is no reader or it refuses the file.
    bool loadWave(const std::string &path, const RiffReadFunction &reader = RiffReadFunction());
    // Raw 16-bit little-endian PCM in the given format; an odd last byte is
    // not counted. Read by platformReadRegularFile within kMaxFileBytes:
    // never waiting on what the path names, nothing read past the bound.
    bool loadRaw(const std::string &path, int32_t rate, int32_t channels);
    // Converts the cached samples; true at once when already in this format.
    // False, the cache unchanged, when the conversion yields nothing.
    bool resample(int32_t rate, int32_t channels);

    int32_t channels() const { return channels_; }
    int32_t samplingRate() const { return samplingRate_; }
    const int16_t *samples() const { return samples_.data(); }
    uint64_t sampleCount() const { return sampleCount_; }

private:
    int32_t channels_ = 0;
    int32_t samplingRate_ = 0;
    std::vector<int16_t> samples_;
    uint64_t sampleCount_ = 0;
};
