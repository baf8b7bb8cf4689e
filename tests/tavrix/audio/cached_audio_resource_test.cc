#include "tavrix/audio/cached_audio_resource.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/i_logger.h"
#include "support/opener_fixtures.h"
#include "support/recording_logger.h"
#include "support/test_certificates.h"
#include "tavrix/codecs/resampler.h"
#include "timelines/riff_utils.h"

namespace {

struct CheckCase {
    const char *name;
    // Makes the file at path (nothing for a missing one) and gives the path
    // to judge.
    std::function<std::string(const std::string &path)> make;
    std::string reason;
};

std::string sparseFile(const std::string &path, uint64_t size) {
    if (!writeTextFile(path, "")) return {};
    return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0 ? path : std::string();
}

// What a transmit's begin judges of its audio file: anything the load could
// not take is refused without waiting and without a byte read, with its
// reason.
TEST(CachedAudioResourceTest, CheckFileJudgesWithoutWaitingOrReading) {
    const uint64_t bound = CachedAudioResource::kMaxFileBytes;
    const CheckCase cases[] = {
        {"a file at the bound", [bound](const std::string &path) { return sparseFile(path, bound); }, ""},
        {"a file past the bound", [bound](const std::string &path) { return sparseFile(path, bound + 1); },
         "it holds 67108865 bytes, more than the limit of 67108864"},
        {"a missing file", [](const std::string &path) { return path; }, "no such file"},
    };
    ScopedTempDir dir;
    int index = 0;
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make(dir.file("case" + std::to_string(index++)));
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(CachedAudioResource::checkFile(path), c.reason);
    }
    for (NotRegularFile kind :
         {NotRegularFile::fifo, NotRegularFile::device, NotRegularFile::directory, NotRegularFile::socket}) {
        SCOPED_TRACE(NotRegularFileAt::label(kind));
        const NotRegularFileAt made(kind, dir.file(NotRegularFileAt::label(kind)));
        ASSERT_TRUE(made.made());
        EXPECT_EQ(CachedAudioResource::checkFile(made.path()), made.reason());
    }
}

std::vector<int16_t> tone(size_t count) {
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(8000.0 * std::sin(0.05 * static_cast<double>(i)));
    return samples;
}

bool writeRaw(const std::string &path, const std::vector<int16_t> &samples) {
    return writeTextFile(path, std::string(reinterpret_cast<const char *>(samples.data()), samples.size() * 2));
}

// A load that is no longer wanted gives up at its first look, quietly: no
// error line, nothing read into the cache, and a conversion leaves the cache
// as it was.
TEST(CachedAudioResourceTest, EachStepOfACancelledLoadGivesUpQuietly) {
    ScopedTempDir dir;
    const std::vector<int16_t> samples = tone(8000);
    const std::string raw = dir.file("voice.pcm");
    const std::string wave = dir.file("voice.wav");
    ASSERT_TRUE(writeRaw(raw, samples));
    ASSERT_TRUE(RiffUtils::write(wave.c_str(), 1, 8000, samples.data(), samples.size(), nullptr, nullptr));
    const std::atomic<bool> cancelled{true};
    struct Case {
        const char *step;
        std::function<bool(CachedAudioResource &)> run;
        uint64_t countAfter;
    };
    const Case cases[] = {
        {"raw", [&](CachedAudioResource &r) { return r.loadRaw(raw, 8000, 1, &cancelled); }, 0},
        {"wave", [&](CachedAudioResource &r) { return r.loadWave(wave, &RiffUtils::read, &cancelled); }, 0},
        {"conversion",
         [&](CachedAudioResource &r) { return r.loadRaw(raw, 8000, 1) && r.resample(16000, 2, &cancelled); },
         samples.size()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        RecordingLogger logger;
        logger.install();
        CachedAudioResource resource;
        EXPECT_FALSE(c.run(resource));
        EXPECT_EQ(resource.sampleCount(), c.countAfter);
        for (const RecordingLogger::Line &line : logger.lines()) EXPECT_NE(line.level, kLogError) << line.text;
    }
}

// Converted in blocks, the file still comes out as one stream: what one
// conversion of the whole gives, with no seam where a block ends.
TEST(CachedAudioResourceTest, AConversionInBlocksIsOneStream) {
    ScopedTempDir dir;
    const std::vector<int16_t> samples = tone(3 * CachedAudioResource::kConvertBlockFrames + 1000);
    const std::string raw = dir.file("voice.pcm");
    ASSERT_TRUE(writeRaw(raw, samples));
    CachedAudioResource resource;
    ASSERT_TRUE(resource.loadRaw(raw, 8000, 1));
    ASSERT_TRUE(resource.resample(16000, 2));

    AudioUtils::Resampler whole(8000, 1, 16000, 2);
    std::vector<int16_t> expected(whole.maxOutputFor(samples.size()));
    expected.resize(whole.process(samples.data(), samples.size(), expected.data(), expected.size()));
    const size_t common = std::min<size_t>(expected.size(), resource.sampleCount());
    EXPECT_GT(common, 2 * samples.size() * 9 / 10);
    int worst = 0;
    for (size_t i = 0; i < common; ++i) worst = std::max(worst, std::abs(resource.samples()[i] - expected[i]));
    EXPECT_LE(worst, 2);
}

// A header may declare any rate: a file that says 1 Hz would ask a
// conversion for terabytes. It is refused, the cache as it was.
TEST(CachedAudioResourceTest, AConversionPastItsBoundIsRefusedUnmade) {
    ScopedTempDir dir;
    const std::vector<int16_t> samples = tone(size_t{1} << 20);
    const std::string raw = dir.file("slow.pcm");
    ASSERT_TRUE(writeRaw(raw, samples));
    CachedAudioResource resource;
    ASSERT_TRUE(resource.loadRaw(raw, 1, 1));
    EXPECT_FALSE(resource.resample(16000, 2));
    EXPECT_EQ(resource.sampleCount(), samples.size());
    EXPECT_EQ(resource.samplingRate(), 1);
}

}  // namespace
