/*
 * Checks mixing, the push buffer, inactivity and refused level changes of AudioOutput with no real
 * device, worker or engine. A subclass replaces the device hooks with counters, so the result of a
 * mix or poll can be read as soon as the call returns. Sources are doubles with a fixed value, and
 * time moves only when a test advances the manual clock.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/audio_source_double.h"
#include "support/manual_clock.h"
#include "support/recording_logger.h"
#include "tavrix/audio/audio_output.h"

namespace {

// An output whose device only counts opens and closes and keeps what the
// last completion reported.
class CountingOutput : public AudioOutput {
public:
    // Still calls start, so the base class prepares itself as it would for a real device.
    bool startDevice() override {
        start();
        ++opens;
        return true;
    }
    void stopDevice() override { ++closes; }
    // Keeps the reported count instead of waking a worker, so tests can tell how many samples each
    // poll claimed to deliver.
    void onAudioPolled(uint32_t count, uint64_t, uint64_t) override {
        polledCounts.push_back(count);
    }
    int opens = 0;
    int closes = 0;
    std::vector<uint32_t> polledCounts;
};

class AudioOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger.install();
        // Never given back: the output is a member and is destroyed with the fixture, not by a
        // last release.
        output.addRef();
        output.setClock(&clock);
        useFormat(8000, 1);
    }
    void useFormat(int32_t rate, int32_t channels) {
        output.setEngineFormat(rate, channels);
        output.setSamplingRate(rate);
        output.setChannels(channels);
        output.setBufferMs(0);
    }
    std::vector<int16_t> mix(uint32_t n) {
        std::vector<int16_t> block(n, 1234);
        output.mixSources(block.data(), n, 0, 0);
        return block;
    }

    RecordingLogger logger;
    // Declared before the output, which holds its address. Members are destroyed in reverse order,
    // so the clock outlives the output.
    ManualClock clock;
    CountingOutput output;
};

// One source of a mix case: value, samples delivered per poll, and its
// levels; a negative left leaves the source reporting nothing.
struct SourceSetup {
    int16_t value;
    unsigned deliver;
    bool mute;
    int left;
    int right;
    int boost;
};

struct MixCase {
    const char *name;
    int32_t channels;
    std::vector<SourceSetup> sources;
    std::vector<int16_t> expectedHead;  // the first samples of the mix
    size_t nonZero;                     // samples from the start that are not all 0
};

TEST_F(AudioOutputTest, MixesSourcesIntoOneBlock) {
    // The sums behind the values: 30000 + 30000 = 60000 is cut to 32767, a boost of 50 turns 100
    // into 150, and 100 plus 1000 at level 50 gives 600. In that last case the second source ends
    // after 80 samples, but the first one fills all 160.
    const std::vector<MixCase> cases = {
        {"short source padded with zeros", 1, {{700, 100, false, 100, 100, 0}}, {700, 700}, 100},
        {"sum saturates", 1, {{30000, 160, false, 100, 100, 0}, {30000, 160, false, 100, 100, 0}}, {32767, 32767}, 160},
        {"negative sum saturates", 1, {{-30000, 160, false, 100, 100, 0}, {-30000, 160, false, 100, 100, 0}},
         {-32768, -32768}, 160},
        {"left only in stereo", 2, {{100, 160, false, 100, 0, 0}}, {100, 0, 100, 0}, 0},
        {"muted source is silent", 1, {{500, 160, true, 100, 100, 0}}, {0, 0}, 0},
        {"source without levels is silent", 1, {{500, 160, false, -1, 0, 0}}, {0, 0}, 0},
        {"boosted source", 1, {{100, 160, false, 100, 100, 50}}, {150, 150}, 160},
        {"second source scaled and added", 1, {{100, 160, false, 100, 100, 0}, {1000, 80, false, 50, 50, 0}},
         {600, 600}, 160},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh output for each case, so that no source or recorded count carries over.
        CountingOutput out;
        out.addRef();
        out.setEngineFormat(8000, c.channels);
        out.setSamplingRate(8000);
        out.setChannels(c.channels);
        std::vector<std::unique_ptr<AudioSourceDouble>> sources;
        for (const SourceSetup &setup : c.sources) {
            // Held by pointer because the output keeps the address of each source, which must not
            // move when the vector grows.
            sources.push_back(std::make_unique<AudioSourceDouble>(setup.value, setup.deliver));
            if (setup.left >= 0) sources.back()->setLevels(setup.mute, setup.left, setup.right, setup.boost);
            out.addSource(sources.back().get());
        }
        // Filled with 1234 to show that the mix replaces the old content of the block and does not
        // add to it.
        std::vector<int16_t> block(160, 1234);
        EXPECT_EQ(out.mixSources(block.data(), 160, 0, 0), 160u);
        EXPECT_EQ(out.polledCounts.back(), 160u);
        for (size_t i = 0; i < c.expectedHead.size(); ++i) EXPECT_EQ(block[i], c.expectedHead[i]) << "at " << i;
        // Together with the loop below this pins the end of the audio: with nonZero 100, sample 99
        // is not 0 and samples 100 to 159 are.
        if (c.nonZero > 0) {
            EXPECT_NE(block[c.nonZero - 1], 0);
        }
        // The stereo case sets nonZero to 0 because its left samples carry audio, so only the odd
        // indexes, the right channel, are checked.
        if (c.nonZero > 0 || c.channels == 1) {
            for (size_t i = c.nonZero; i < block.size(); ++i) ASSERT_EQ(block[i], 0) << "at " << i;
        } else {
            for (size_t i = 1; i < block.size(); i += 2) ASSERT_EQ(block[i], 0) << "right channel at " << i;
        }
        // Every source is polled, muted ones included.
        for (const auto &source : sources) EXPECT_EQ(source->polls.load(), 1);
        // The sources are destroyed before the output, being declared after it, so the output has
        // to drop its pointers first.
        out.removeAllSources();
    }
}

TEST_F(AudioOutputTest, TheFirstSourceOpensTheDeviceOnce) {
    AudioSourceDouble a(1, 10), b(2, 10);
    output.addSource(&a);
    // Adding a source again, or removing it twice as below, changes nothing.
    output.addSource(&a);
    output.addSource(&b);
    EXPECT_EQ(output.opens, 1);
    EXPECT_EQ(output.sourceCount(), 2u);
    output.removeSource(&a);
    output.removeSource(&a);
    EXPECT_EQ(output.sourceCount(), 1u);
    output.removeAllSources();
    EXPECT_EQ(output.sourceCount(), 0u);
}

TEST_F(AudioOutputTest, InactivityStopsTheDeviceOnlyAfterMoreThan5000Ms) {
    AudioSourceDouble a(1, 10);
    output.checkInactivity();  // never had a source: nothing to stop
    EXPECT_EQ(output.closes, 0);
    output.addSource(&a);
    clock.advanceMs(10000);
    output.checkInactivity();  // a source is registered
    EXPECT_EQ(output.closes, 0);
    output.removeSource(&a);
    // Time counts from the removal of the last source. At exactly 5000 ms the device stays open;
    // one more millisecond stops it.
    clock.advanceMs(5000);
    output.checkInactivity();
    EXPECT_EQ(output.closes, 0);
    clock.advanceMs(1);
    output.checkInactivity();
    EXPECT_EQ(output.closes, 1);
    EXPECT_EQ(logger.linesContaining("due to inactivity").size(), 1u);
    // Stopped once: the removal time is forgotten.
    clock.advanceMs(10000);
    output.checkInactivity();
    EXPECT_EQ(output.closes, 1);
}

TEST_F(AudioOutputTest, PushModeHandsOutWhatWasPushedThenSilence) {
    output.setPushMode(true);
    output.start();  // 8000 Hz mono: room for 4000 samples
    std::vector<int16_t> pushed(300, 77);
    output.pushAudio(pushed.data(), pushed.size());

    std::vector<int16_t> block(800, 999);
    output.pollIntoV2(block.data(), 800, 0, 0);
    // The completion reports the 300 pushed samples, although the whole block was written and
    // padded with zeros.
    EXPECT_EQ(output.polledCounts.back(), 300u);
    EXPECT_EQ(block[299], 77);
    for (size_t i = 300; i < 800; ++i) ASSERT_EQ(block[i], 0) << "at " << i;

    std::fill(block.begin(), block.end(), 999);
    output.pollIntoV2(block.data(), 800, 0, 0);
    // With nothing pushed the poll reports the full 800 samples of silence, not 0.
    EXPECT_EQ(output.polledCounts.back(), 800u);
    EXPECT_EQ(std::count(block.begin(), block.end(), 0), 800);
}

TEST_F(AudioOutputTest, AFullPushBufferDropsTheOldestSamples) {
    output.setPushMode(true);
    output.start();
    std::vector<int16_t> ramp(4000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i);
    output.pushAudio(ramp.data(), ramp.size());
    std::vector<int16_t> more(1000, -5);
    // 4000 + 1000 exceeds the room of 4000, so samples 0 to 999 are dropped. The block then starts
    // at 1000, the ramp ends with 3999 at index 2999, and the new samples follow.
    output.pushAudio(more.data(), more.size());
    EXPECT_EQ(output.pushedSamples(), 4000u);
    std::vector<int16_t> block(4000);
    // Takes all 4000 samples, so the oversized push below meets an empty buffer.
    output.pollIntoV2(block.data(), 4000, 0, 0);
    EXPECT_EQ(block[0], 1000);
    EXPECT_EQ(block[2999], 3999);
    EXPECT_EQ(block[3000], -5);

    // An oversized push keeps only its newest samples.
    std::vector<int16_t> huge(5000);
    for (size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<int16_t>(i);
    // 5000 samples into room for 4000: the first 1000 are left out, so 1000 to 4999 remain.
    output.pushAudio(huge.data(), huge.size());
    output.pollIntoV2(block.data(), 4000, 0, 0);
    EXPECT_EQ(block[0], 1000);
    EXPECT_EQ(block[3999], 4999);
}

TEST_F(AudioOutputTest, APollThatCannotBeQueuedGivesASilentBlock) {
    // No engine: nowhere to queue the mix.
    std::vector<int16_t> block(160, 999);
    // The poll is completed all the same, with a full count of silence, so whoever waits for the
    // block is not left waiting.
    output.pollIntoV2(block.data(), 160, 0, 0);
    EXPECT_EQ(output.polledCounts, std::vector<uint32_t>{160});
    EXPECT_EQ(std::count(block.begin(), block.end(), 0), 160);
    EXPECT_EQ(logger.linesContaining("pollIntoV2 submission failure").size(), 1u);
}

TEST_F(AudioOutputTest, LevelChangesAreRefused) {
    EXPECT_FALSE(output.setVolumeLevels(50, 50));
    // Muting only logs a refusal, and the unmute after it must not add a second line with that
    // text.
    output.mute();
    output.unmute();
    EXPECT_EQ(logger.linesContaining("cannot set volume levels on this device!").size(), 1u);
    EXPECT_EQ(logger.linesContaining("cannot call mute on this device!").size(), 1u);
}

} // namespace
