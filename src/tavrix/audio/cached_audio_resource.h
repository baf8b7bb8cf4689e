#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/reference_counted_object.h"
#include "tavrix/audio/riff_reader_seam.h"

// An audio file read once into memory: a signed RIFF/WAVE file (through the
// library's RIFF reader) or raw 16-bit PCM, converted once to the format it
// will be played in.
//
// Loading is bulk work for a thread of its own (never engineMainQ). Each
// step takes a `cancel` flag (may be null) that it looks at between blocks
// of the samples (at most 1 MiB read, or kConvertBlockFrames frames
// converted, between two looks; the library's WAVE reader reads a file's
// "cert", "json" and "sig " chunks whole): once it holds, the step gives up
// quietly with false, so that a load no longer wanted ends at its next look.
class CachedAudioResource : public ReferenceCountedObject {
public:
    // The most a file may hold: 64 MiB, 17 min 28 s of raw PCM in the
    // engine's largest format (16000 Hz stereo), 35 min at 16000 Hz mono or
    // 8000 Hz stereo, 69 min 54 s at 8000 Hz mono.
    static constexpr uint64_t kMaxFileBytes = uint64_t{64} * 1024 * 1024;
    // Raw PCM read between two looks at the cancel flag.
    static constexpr size_t kReadBlockBytes = size_t{1} << 20;
    // Frames converted between two looks at the cancel flag: about a second
    // of audio, tens of milliseconds of the converter's work.
    static constexpr size_t kConvertBlockFrames = 16384;
    // The most samples a conversion may make: what a file at the bound
    // gives when converted from 4000 Hz mono to the engine's largest format
    // (16000 Hz stereo), 512 MiB. A file's header may declare any rate (1
    // Hz), which would otherwise ask for terabytes.
    static constexpr uint64_t kMaxConvertedSamples = kMaxFileBytes / 2 * 8;

    // Judges path as platformJudgeRegularFile does, reading nothing (what its
    // name leads to is looked at first, so a FIFO or a device is refused
    // unopened and cannot hold the caller; a regular file is opened without
    // waiting and judged on its descriptor): empty when it is a regular file
    // of at most kMaxFileBytes, otherwise why it cannot be loaded ("no such
    // file", "it is a FIFO (named pipe), not a regular file", "it holds N
    // bytes, more than the limit of M", ...). It only foretells: the load
    // opens the file again and judges what it opens.
    static std::string checkFile(const std::string &path);

    // Reads a RIFF/WAVE file with the given reader; with none, the library's
    // current reader. The reader looks at its name first, then opens it once
    // and judges it on the descriptor within kMaxFileBytes (a larger file is
    // refused unread, whatever a check found before), reading nothing past
    // the size it had then. False when there is no reader, it refuses the
    // file or the read was cancelled. A caller that has budgeted for a file
    // of fewer bytes passes that as maxFileBytes, and a larger one is
    // refused unread too.
    bool loadWave(const std::string &path, const RiffReadFunction &reader = RiffReadFunction(),
                  const std::atomic<bool> *cancel = nullptr, uint64_t maxFileBytes = kMaxFileBytes);
    // Raw 16-bit little-endian PCM in the given format; an odd last byte is
    // not counted. Its name looked at first, then opened without waiting and
    // judged on the descriptor: only a regular file of at most kMaxFileBytes,
    // read up to the size it had then and no further. Error lines: "cannot
    // open file '<path>' (<reason>)", "no samples in file '<path>'" (fewer
    // than 2 bytes), "cannot read from file '<path>' (<reason>)". maxFileBytes
    // as for loadWave.
    bool loadRaw(const std::string &path, int32_t rate, int32_t channels, const std::atomic<bool> *cancel = nullptr,
                 uint64_t maxFileBytes = kMaxFileBytes);
    // Converts the cached samples; true at once when already in this format.
    // False, the cache unchanged, when the conversion yields nothing, would
    // make more than kMaxConvertedSamples, or was cancelled.
    bool resample(int32_t rate, int32_t channels, const std::atomic<bool> *cancel = nullptr);
    // The most samples resample(rate, channels) allocates beside the cache
    // (it holds both until it is done): 0 when already in this format or
    // when the conversion would be refused.
    uint64_t conversionSamples(int32_t rate, int32_t channels) const;

    // Frees the samples; the resource is then empty, as made.
    void clear();

    int32_t channels() const { return channels_; }
    int32_t samplingRate() const { return samplingRate_; }
    const int16_t *samples() const { return samples_.get(); }
    uint64_t sampleCount() const { return sampleCount_; }

private:
    // What a conversion takes from the cache (whole frames) and makes; both
    // 0 when it would be refused.
    struct Conversion {
        uint64_t input = 0;
        uint64_t target = 0;
    };
    Conversion conversionTo(int32_t rate, int32_t channels) const;

    int32_t channels_ = 0;
    int32_t samplingRate_ = 0;
    // Adopted as the reader hands it over (new[]), so a file's samples are
    // never copied once more.
    std::unique_ptr<int16_t[]> samples_;
    uint64_t sampleCount_ = 0;
};
