/*
 * Checks the resampler for channel changes at one rate, for streamed rate conversion, and for
 * output that does not fit. Sizes passed to process and returned by it count interleaved samples,
 * not frames. One object is fed block after block in the streaming test, since it holds back
 * filter input between calls.
 */
#include "tavrix/codecs/resampler.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/signal_helpers.h"

using AudioUtils::Resampler;

TEST(Resampler, SameRateChannelChanges) {
    Resampler up(8000, 1, 8000, 2);
    std::vector<int16_t> in = {1, 2};
    std::vector<int16_t> out(4);
    ASSERT_EQ(up.process(in.data(), 2, out.data(), out.size()), 4u);
    EXPECT_EQ(out, (std::vector<int16_t>{1, 1, 2, 2}));

    // Going to mono keeps the left sample of each pair and does not average: 3, 4 gives 3.
    Resampler down(8000, 2, 8000, 1);
    std::vector<int16_t> stereo = {3, 4, -3, -4};
    std::vector<int16_t> mono(2);
    ASSERT_EQ(down.process(stereo.data(), 4, mono.data(), mono.size()), 2u);
    EXPECT_EQ(mono, (std::vector<int16_t>{3, -3}));

    // With equal formats, a short output is a failure that yields nothing, unlike the channel and
    // rate changes below, which deliver what fits.
    Resampler copy(16000, 1, 16000, 1);
    std::vector<int16_t> small(1);
    EXPECT_EQ(copy.process(in.data(), 2, small.data(), 1), 0u);
    EXPECT_TRUE(copy.lastCallFailed());
}

// Input and output share a buffer and the output is longer, so writing from the front would
// overwrite sample 2 before it was read.
TEST(Resampler, MonoToStereoRespectsCapacityAndWorksInPlace) {
    Resampler up(8000, 1, 8000, 2);
    std::vector<int16_t> buffer = {1, 2, 3, 9, 9};
    // Room for two frames only: the third input sample is dropped.
    EXPECT_EQ(up.process(buffer.data(), 3, buffer.data(), 5), 4u);
    EXPECT_EQ(buffer, (std::vector<int16_t>{1, 1, 2, 2, 9}));
}

TEST(Resampler, StreamedRateConversionKeepsCountAndTone) {
    struct Case {
        int fromRate, fromChannels, toRate, toChannels;
    };
    for (Case c : {Case{16000, 2, 8000, 1}, Case{8000, 1, 16000, 2}, Case{8000, 1, 16000, 1}}) {
        SCOPED_TRACE(testing::Message() << c.fromRate << "/" << c.fromChannels << " -> " << c.toRate << "/" << c.toChannels);
        Resampler resampler(c.fromRate, c.fromChannels, c.toRate, c.toChannels);
        // Kept outside the loop so that the blocks can continue one tone.
        double phase = 0.0;
        std::vector<int16_t> all;
        const size_t blockFrames = static_cast<size_t>(c.fromRate / 50);
        for (int block = 0; block < 50; block++) {
            std::vector<int16_t> in = signals::tone(1000.0, -12.0, c.fromRate, c.fromChannels, blockFrames, phase);
            std::vector<int16_t> out(resampler.maxOutputFor(in.size()));
            size_t n = resampler.process(in.data(), in.size(), out.data(), out.size());
            all.insert(all.end(), out.begin(), out.begin() + static_cast<long>(n));
        }
        // One second in; the filter holds back a little.
        const size_t expected = static_cast<size_t>(c.toRate * c.toChannels);
        EXPECT_LE(all.size(), expected);
        EXPECT_GE(all.size(), expected * 9 / 10);
        std::vector<int16_t> left;
        for (size_t i = 0; i < all.size(); i += static_cast<size_t>(c.toChannels)) left.push_back(all[i]);
        // A sine with a peak of -12 dBFS has an RMS about 3 dB lower, hence -15. Measuring the
        // second half leaves out the filter's start.
        EXPECT_NEAR(signals::rmsDbfs(left, left.size() / 2, left.size()), -15.0, 0.5);
    }
}

TEST(Resampler, OutputIsCutAtCapacity) {
    Resampler up(8000, 1, 16000, 2);
    // Full conversion would give about 1600 x 2 x 2 = 6400 samples; the extra element behind the
    // capacity of 100 must keep its pattern.
    std::vector<int16_t> in = signals::tone(500.0, -6.0, 8000, 1, 1600);
    std::vector<int16_t> out(101, 0x5555);
    size_t n = up.process(in.data(), in.size(), out.data(), 100);
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(out[100], 0x5555);
}
