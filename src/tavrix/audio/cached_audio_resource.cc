#include "tavrix/audio/cached_audio_resource.h"

#include <cstring>
#include <memory>

#include "foundation/i_logger.h"
#include "foundation/utils_files.h"
#include "platform/regular_file.h"
#include "tavrix/codecs/audio_samples.h"
#include "tavrix/codecs/resampler.h"

namespace {

constexpr const char *kTag = "CachedAudioResource";

} // namespace

std::string CachedAudioResource::checkFile(const std::string &path) {
    return platformJudgeRegularFile(path.c_str(), kMaxFileBytes).reason();
}

bool CachedAudioResource::loadWave(const std::string &path, const RiffReadFunction &reader) {
    RiffReadFunction read = reader ? reader : currentRiffReader();
    if (!read) return false;
    int32_t channels = 0;
    int32_t rate = 0;
    int16_t *samples = nullptr;
    uint64_t count = 0;
    const bool ok = read(path.c_str(), &channels, &rate, &samples, &count, nullptr, nullptr, false, nullptr, nullptr);
    std::unique_ptr<int16_t[]> owned(samples);
    if (!ok || rate < 1 || channels < 1) return false;
    channels_ = channels;
    samplingRate_ = rate;
    samples_.assign(owned.get(), owned.get() + (owned != nullptr ? count : 0));
    sampleCount_ = samples_.size();
    return true;
}

bool CachedAudioResource::loadRaw(const std::string &path, int32_t rate, int32_t channels) {
    ILogger *log = processLog();
    samplingRate_ = rate;
    channels_ = channels;
    std::string bytes;
    const RegularFileRead read = platformReadRegularFile(path.c_str(), kMaxFileBytes, bytes);
    if (!read.ok()) {
        const bool whileReading = read.error == RegularFileReadError::readFailed ||
                                  read.error == RegularFileReadError::grewPastBound ||
                                  read.error == RegularFileReadError::shrank ||
                                  read.error == RegularFileReadError::waitedPastBound;
        if (log && whileReading) {
            log->error(kTag, "cannot read from file '%s' (%s)", path.c_str(), read.reason().c_str());
        } else if (log) {
            log->error(kTag, "cannot open file '%s' (%s)", path.c_str(), read.reason().c_str());
        }
        return false;
    }
    if (bytes.empty()) {
        if (log) log->error(kTag, "ftell() failed or returned 0 for file '%s'", path.c_str());
        return false;
    }
    const uint64_t count = bytes.size() / 2;
    if (count == 0) {
        if (log) log->error(kTag, "no samples in file '%s'", path.c_str());
        return false;
    }
    std::vector<int16_t> samples(static_cast<size_t>(count));
    std::memcpy(samples.data(), bytes.data(), static_cast<size_t>(count) * sizeof(int16_t));
    samples_ = std::move(samples);
    sampleCount_ = count;
    return true;
}

bool CachedAudioResource::resample(int32_t rate, int32_t channels) {
    if (rate == samplingRate_ && channels == channels_) return true;
    if (ILogger *log = processLog()) {
        log->warning(kTag, "CachedAudioResource has incurred a performance hit by resampling source audio file");
    }
    if (samplingRate_ < 1 || channels_ < 1 || rate < 1 || channels < 1) return false;
    const float ms = static_cast<float>(sampleCount_) / static_cast<float>(samplingRate_) /
                     static_cast<float>(channels_) * 1000.0f;
    const int64_t wholeMs = static_cast<int64_t>(ms);
    const uint64_t target = msToSamples(rate, channels, wholeMs);
    const uint64_t input = static_cast<uint64_t>(samplingRate_) * static_cast<uint64_t>(channels_) *
                           static_cast<uint64_t>(wholeMs) / 1000;
    if (target == 0 || input == 0 || input > sampleCount_) return false;
    std::vector<int16_t> converted(static_cast<size_t>(target));
    AudioUtils::Resampler resampler(samplingRate_, channels_, rate, channels);
    const size_t n = resampler.process(samples_.data(), static_cast<size_t>(input), converted.data(), converted.size());
    if (n == 0) return false;
    converted.resize(n);
    samples_ = std::move(converted);
    sampleCount_ = n;
    samplingRate_ = rate;
    channels_ = channels;
    return true;
}
