/*
 * Exercises the watermark detector on synthetic audio: the helpers build either an ID's own chip
 * sequence or seeded noise, and the scanning tests pass such blocks to extractEnterpriseId. The
 * detector keeps samples and counts between calls, so a test that needs several blocks feeds them
 * in order to one instance. Outcomes are read both from the returned result and from the log lines
 * captured by the fixture.
 */
#include "tavrix/audio/watermark_detector.h"

#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_logger.h"

namespace {

constexpr uint64_t kSamplesPerChip = 8;
// The fewest samples that hold a whole code: 127 chips of 8 samples make 1016, the figure in the
// expected log lines.
constexpr size_t kSequenceLength = kSamplesPerChip * WatermarkDetector::kChips;

WatermarkDetector::Settings settings() {
    WatermarkDetector::Settings s;
    s.threshold = 0.5f;
    // With an interval of one sample, every non-empty block is due for a scan, so only the history
    // length can hold it back.
    s.checkIntervalSamples = 1;
    s.samplesPerChip = kSamplesPerChip;
    return s;
}

// Audio carrying an ID's code, one chip every kSamplesPerChip samples.
std::vector<int16_t> watermarked(uint16_t id, int16_t amplitude = 2000) {
    std::vector<int16_t> audio;
    for (int8_t chip : WatermarkDetector::chipSequence(id, WatermarkDetector::Code())) {
        audio.insert(audio.end(), kSamplesPerChip, static_cast<int16_t>(chip * amplitude));
    }
    return audio;
}

std::vector<int16_t> noise(size_t count, uint32_t seed) {
    // A fixed seed repeats the same samples on every run, so the score limits checked against
    // noise do not vary by chance.
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> value(-3000, 3000);
    std::vector<int16_t> audio(count);
    for (int16_t &sample : audio) sample = static_cast<int16_t>(value(generator));
    return audio;
}

class WatermarkDetectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger_.setLevel(kLogDebug);
        logger_.install();
    }
    bool has(int32_t level, const std::string &text) { return logger_.contains(level, "Watermarking", text); }

    RecordingLogger logger_;
};

TEST_F(WatermarkDetectorTest, DefaultRegistersAreTwoDifferentMaximalLengthOnes) {
    const WatermarkDetector::Code code;
    EXPECT_NE(code.firstTap, code.secondTap);
    for (uint8_t tap : {code.firstTap, code.secondTap}) {
        SCOPED_TRACE(static_cast<int>(tap));
        std::set<uint8_t> seen;
        uint8_t state = 1;
        size_t period = 0;
        // Starting from 1, a seven-bit register of maximal length passes through all 127 non-zero
        // states before 1 returns. The limit of 200 ends the loop for a tap whose cycle never
        // comes back to 1.
        do {
            seen.insert(state);
            state = WatermarkDetector::stepRegister(state, tap);
            ++period;
        } while (state != 1 && period < 200);
        EXPECT_EQ(period, 127u);
        EXPECT_EQ(seen.size(), 127u);
        EXPECT_EQ(seen.count(0), 0u);
    }
    // Every ID of the range has a code of its own (IDs 127 apart share one).
    std::set<std::vector<int8_t>> codes;
    for (uint16_t id = 1; id <= 126; ++id) codes.insert(WatermarkDetector::chipSequence(id, code));
    EXPECT_EQ(codes.size(), 126u);
}

TEST_F(WatermarkDetectorTest, NullBufferIsAnInvalidArgument) {
    WatermarkDetector detector(settings());
    try {
        detector.extractEnterpriseId(nullptr, 10);
        FAIL() << "no exception";
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), "Buffer cannot be null");
    }
}

TEST_F(WatermarkDetectorTest, FindsTheCarriedIdAndStopsTheScanThere) {
    WatermarkDetector detector(settings());
    // These 40 samples are too few for a scan but stay in the history. With the 1016 that follow
    // they make 1056, which gives the window 40 samples of room to slide.
    const std::vector<int16_t> lead = noise(40, 1);
    EXPECT_FALSE(detector.extractEnterpriseId(lead.data(), lead.size()).found);
    EXPECT_TRUE(has(kLogDebug, "Not enough samples in history (40 < 1016)"));

    const std::vector<int16_t> audio = watermarked(7);
    const WatermarkDetector::Result result = detector.extractEnterpriseId(audio.data(), audio.size());
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.id, 7);
    EXPECT_GT(result.correlation, 0.8);
    // The scan ends at ID 7, so ID 122 further up the range is never scored and draws the warning.
    EXPECT_TRUE(has(kLogDebug, "Checked 6 enterprise IDs, best correlation: 1.000"));
    EXPECT_TRUE(has(kLogWarning, "Enterprise ID 122 was not tested (outside search range or limit)"));
    EXPECT_TRUE(has(kLogDebug, "Extraction complete. Found: 1, ID: 7, Correlation: 1.000"));
}

TEST_F(WatermarkDetectorTest, ScoresNothingWithoutARoomForOffsets) {
    // Exactly one sequence held: no window offset fits, every score is 0.
    WatermarkDetector detector(settings());
    const std::vector<int16_t> audio = watermarked(7);
    ASSERT_EQ(audio.size(), kSequenceLength);
    const WatermarkDetector::Result result = detector.extractEnterpriseId(audio.data(), audio.size());
    EXPECT_FALSE(result.found);
    EXPECT_EQ(result.correlation, 0.0);
    EXPECT_TRUE(has(kLogDebug, "Checked 500 enterprise IDs, best correlation: 0.000"));
}

TEST_F(WatermarkDetectorTest, ScansOnlyOncePerCheckInterval) {
    WatermarkDetector::Settings s = settings();
    s.checkIntervalSamples = 2000;
    WatermarkDetector detector(s);
    const std::vector<int16_t> lead = noise(1500, 2);
    const std::vector<int16_t> audio = watermarked(9);
    EXPECT_FALSE(detector.extractEnterpriseId(lead.data(), lead.size()).found);
    EXPECT_TRUE(has(kLogDebug, "Not enough samples since last check (1500 < 2000)"));
    // 1500 and 1016 samples make 2516, past the interval of 2000, so this call scans.
    const WatermarkDetector::Result result = detector.extractEnterpriseId(audio.data(), audio.size());
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.id, 9);
    // The count starts again after a scan.
    EXPECT_FALSE(detector.extractEnterpriseId(audio.data(), audio.size()).found);
    EXPECT_TRUE(has(kLogDebug, "Not enough samples since last check (1016 < 2000)"));
}

TEST_F(WatermarkDetectorTest, UnmarkedAudioScansEveryIdAndReportsTheWatchedOnes) {
    WatermarkDetector detector(settings());
    // The 64 extra samples give real scores to compare; with exactly 1016 the best would be 0 for
    // lack of offsets.
    const std::vector<int16_t> audio = noise(kSequenceLength + 64, 3);
    const WatermarkDetector::Result result = detector.extractEnterpriseId(audio.data(), audio.size());
    EXPECT_FALSE(result.found);
    EXPECT_LT(result.correlation, 0.5);
    // Without a match the result still carries an ID, so a caller must test found and not id.
    EXPECT_NE(result.id, 0);
    EXPECT_FALSE(has(kLogWarning, "Enterprise ID 122 was not tested (outside search range or limit)"));
    bool watched = false;
    for (const RecordingLogger::Line &line : logger_.linesContaining("Enterprise ID 122 correlation: ")) {
        watched = watched || (line.level == kLogInfo && line.text.find("below threshold") != std::string::npos);
    }
    EXPECT_TRUE(watched);
    // The prefix also fits ID 12 and IDs 126 to 129, so seven lines mean that none of those is
    // reported.
    EXPECT_EQ(logger_.linesContaining("Enterprise ID 12").size(), 7u);  // 120..125, and 122 twice
    EXPECT_TRUE(has(kLogDebug, "Checked 500 enterprise IDs, best correlation: " + [&] {
        char text[16];
        snprintf(text, sizeof text, "%.3f", result.correlation);
        return std::string(text);
    }()));
}

}  // namespace
