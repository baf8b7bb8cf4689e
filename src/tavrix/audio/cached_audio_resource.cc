/*
 * Fills an in-memory cache of 16-bit samples from a WAVE or raw file and converts it to the
 * playback format. A load is followed by resample, which works on whatever format the load
 * recorded. Both loaders and the converter build their result in a local buffer and swap it into
 * the members as their last step, so a refusal, a failed read or a cancel leaves the earlier
 * contents usable. conversionSamples and resample share conversionTo, so a caller can reserve
 * memory for exactly what resample will allocate. The members have no lock: loading, converting,
 * clearing and reading must not overlap.
 */
#include "tavrix/audio/cached_audio_resource.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "foundation/i_logger.h"
#include "platform/regular_file.h"
#include "tavrix/codecs/audio_samples.h"
#include "tavrix/codecs/resampler.h"

namespace {

constexpr const char *kTag = "CachedAudioResource";

// Relaxed order is enough: the flag only asks the work to stop and publishes no other data.
bool isCancelled(const std::atomic<bool> *cancel) { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }

// Closes a descriptor on every way out.
struct DescriptorCloser {
    int fd;
    ~DescriptorCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Puts the bare error into an otherwise default read result to borrow its wording, so that log
// lines match those of the platform's own reader.
std::string readReason(RegularFileReadError error) {
    RegularFileRead read;
    read.error = error;
    return read.reason();
}

} // namespace

// Judges against the full kMaxFileBytes, so a load given a smaller maxFileBytes may still refuse a
// path that passes here.
std::string CachedAudioResource::checkFile(const std::string &path) {
    return platformJudgeRegularFile(path.c_str(), kMaxFileBytes).reason();
}

bool CachedAudioResource::loadWave(const std::string &path, const RiffReadFunction &reader,
                                   const std::atomic<bool> *cancel, uint64_t maxFileBytes) {
    RiffReadFunction read = reader ? reader : currentRiffReader();
    if (!read) return false;
    int32_t channels = 0;
    int32_t rate = 0;
    int16_t *samples = nullptr;
    uint64_t count = 0;
    const bool ok = read(path.c_str(), &channels, &rate, &samples, &count, nullptr, nullptr, false, nullptr, nullptr,
                         std::min(maxFileBytes, kMaxFileBytes), cancel);
    // Adopted before the result is looked at, so a buffer handed over with a failure or a useless
    // format is freed on return.
    std::unique_ptr<int16_t[]> owned(samples);
    if (!ok || rate < 1 || channels < 1 || isCancelled(cancel)) return false;
    channels_ = channels;
    samplingRate_ = rate;
    // The count is believed only with a buffer behind it; a null buffer gives an empty cache, yet
    // the load still succeeds.
    sampleCount_ = owned != nullptr ? count : 0;
    samples_ = std::move(owned);
    return true;
}

bool CachedAudioResource::loadRaw(const std::string &path, int32_t rate, int32_t channels,
                                  const std::atomic<bool> *cancel, uint64_t maxFileBytes) {
    ILogger *log = processLog();
    // Its name looked at first (anything but a regular file is refused
    // unopened), then opened once and judged on the descriptor; what is read
    // is what was judged, and no further than the size it had then, whatever
    // the name leads to meanwhile.
    const RegularFileOpen opened = platformOpenRegularFile(path.c_str(), RegularFileAccess::read);
    // Made before any check, so each early return below closes the descriptor; a negative one is
    // skipped.
    const DescriptorCloser closer{opened.fd};
    const uint64_t bound = std::min(maxFileBytes, kMaxFileBytes);
    std::string refusal = opened.reason();
    if (opened.ok() && opened.size > bound) refusal = platformTooLargeReason(opened.size, bound);
    if (!refusal.empty()) {
        if (log) log->error(kTag, "cannot open file '%s' (%s)", path.c_str(), refusal.c_str());
        return false;
    }
    // Halving drops an odd last byte: a file of 5 bytes gives 2 samples, and only 4 bytes are
    // read.
    const uint64_t count = opened.size / 2;
    if (count == 0) {
        if (log) log->error(kTag, "no samples in file '%s'", path.c_str());
        return false;
    }
    // At most bound / 2 samples: the size was judged above.
    std::unique_ptr<int16_t[]> samples(new int16_t[static_cast<size_t>(count)]);
    char *into = reinterpret_cast<char *>(samples.get());
    const size_t wanted = static_cast<size_t>(count) * sizeof(int16_t);
    // A read may return less than asked, so the loop goes on from what has arrived until all
    // wanted bytes are in.
    for (size_t done = 0; done < wanted;) {
        if (isCancelled(cancel)) return false;
        const ssize_t n = ::read(opened.fd, into + done, std::min(wanted - done, kReadBlockBytes));
        // A signal interrupted the read before it moved any bytes; the retry passes the cancel
        // check again.
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before the size judged at opening, which is reported as a
        // shrunken file; errno is meaningful only for a negative result.
        if (n <= 0) {
            const std::string reason = n < 0 ? platformFileErrorReason(errno) : readReason(RegularFileReadError::shrank);
            if (log) log->error(kTag, "cannot read from file '%s' (%s)", path.c_str(), reason.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    samplingRate_ = rate;
    channels_ = channels;
    samples_ = std::move(samples);
    sampleCount_ = count;
    return true;
}

void CachedAudioResource::clear() {
    samples_.reset();
    sampleCount_ = 0;
    channels_ = 0;
    samplingRate_ = 0;
}

// Sizes a conversion in whole milliseconds, so a tail shorter than 1 ms is left out. For 12345
// samples at 8000 Hz mono, 1543.125 ms becomes 1543 and input is 12344. A cache holding less than
// 1 ms is refused.
CachedAudioResource::Conversion CachedAudioResource::conversionTo(int32_t rate, int32_t channels) const {
    Conversion conversion;
    if (samplingRate_ < 1 || channels_ < 1 || rate < 1 || channels < 1) return conversion;
    const float ms = static_cast<float>(sampleCount_) / static_cast<float>(samplingRate_) /
                     static_cast<float>(channels_) * 1000.0f;
    const int64_t wholeMs = static_cast<int64_t>(ms);
    const uint64_t target = msToSamples(rate, channels, wholeMs);
    uint64_t input = static_cast<uint64_t>(samplingRate_) * static_cast<uint64_t>(channels_) *
                     static_cast<uint64_t>(wholeMs) / 1000;
    // Whole frames only: the converter drops a part frame anyway, and every
    // block must start on a frame.
    input -= input % static_cast<uint64_t>(channels_);
    // The float duration can round up on long audio, so input is checked against the cache to keep
    // resample from reading past its end.
    if (target == 0 || input == 0 || input > sampleCount_ || target > kMaxConvertedSamples) return conversion;
    conversion.input = input;
    conversion.target = target;
    return conversion;
}

uint64_t CachedAudioResource::conversionSamples(int32_t rate, int32_t channels) const {
    if (rate == samplingRate_ && channels == channels_) return 0;
    return conversionTo(rate, channels).target;
}

bool CachedAudioResource::resample(int32_t rate, int32_t channels, const std::atomic<bool> *cancel) {
    if (rate == samplingRate_ && channels == channels_) return true;
    if (ILogger *log = processLog()) {
        log->warning(kTag, "CachedAudioResource has incurred a performance hit by resampling source audio file");
    }
    const Conversion conversion = conversionTo(rate, channels);
    const uint64_t input = conversion.input;
    const uint64_t target = conversion.target;
    if (target == 0) return false;
    // Allocated beside the old samples before any member changes; if this throws, the cache is
    // still intact.
    std::unique_ptr<int16_t[]> converted(new int16_t[static_cast<size_t>(target)]);
    AudioUtils::Resampler resampler(samplingRate_, channels_, rate, channels);
    // In blocks: the converter keeps its state between them, so the output
    // is one stream, and a load no longer wanted stops within a block.
    const size_t block = kConvertBlockFrames * static_cast<size_t>(channels_);
    size_t written = 0;
    for (size_t begin = 0; begin < input && written < target; begin += block) {
        if (isCancelled(cancel)) return false;
        const size_t n = std::min(block, static_cast<size_t>(input) - begin);
        written += resampler.process(samples_.get() + begin, n, converted.get() + written,
                                     static_cast<size_t>(target) - written);
        if (resampler.lastCallFailed()) return false;
    }
    if (written == 0) return false;
    samples_ = std::move(converted);
    // The converter may make fewer samples than target, so the count is what was really written,
    // not the size of the buffer.
    sampleCount_ = written;
    samplingRate_ = rate;
    channels_ = channels;
    return true;
}
