/*
 * Checks the gain stage: which init arguments it refuses, how input gathers into 10 ms blocks
 * before it can be read, and whether a quiet signal is raised. Tests that handle audio call init
 * first, feed values with process and collect them with read, which returns how many values it
 * delivered and keeps the rest for the next call.
 */
#include "tavrix/codecs/agc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/log_capture.h"
#include "support/signal_helpers.h"

using AudioUtils::Agc;

TEST(Agc, InitRefusesUnknownModesRatesAndLayouts) {
    LogCapture logs;
    Agc agc;
    EXPECT_FALSE(agc.init(16000, 1, 0, 0, 255, 25, false, 3));
    EXPECT_FALSE(agc.init(16000, 1, 4, 0, 255, 25, false, 3));
    EXPECT_FALSE(agc.init(44100, 1, 2, 0, 255, 25, false, 3));
    EXPECT_FALSE(agc.init(16000, 3, 2, 0, 255, 25, false, 3));
    // The library refuses an inverted analog range.
    EXPECT_FALSE(agc.init(16000, 1, 1, 200, 100, 25, false, 3));
    for (int mode : {1, 2, 3}) EXPECT_TRUE(agc.init(8000, 2, mode, 0, 255, 9, true, 3)) << mode;
    EXPECT_TRUE(logs.has(kLogError, "AudioUtils", "Agc: mode 4 is not supported"));
}

TEST(Agc, OutputLagsOneBlock) {
    Agc agc;
    ASSERT_TRUE(agc.init(16000, 1, 2, 0, 255, 25, false, 3));
    std::vector<int16_t> in = signals::tone(440.0, -20.0, 16000, 1, 160);
    std::vector<int16_t> out(400);
    // A block at 16000 Hz mono is 160 values, so the first 100 only wait; the next 60 complete the
    // block and release all of it.
    agc.process(in.data(), 100);
    EXPECT_EQ(agc.read(out.data(), out.size()), 0u);
    agc.process(in.data() + 100, 60);
    EXPECT_EQ(agc.read(out.data(), out.size()), 160u);
    EXPECT_EQ(agc.read(out.data(), out.size()), 0u);

    Agc narrow;
    ASSERT_TRUE(narrow.init(8000, 2, 2, 0, 255, 25, false, 3));
    EXPECT_EQ(narrow.blockSamples(), 80u);
    std::vector<int16_t> stereo = signals::tone(440.0, -20.0, 8000, 2, 100);
    // 100 stereo frames are 200 values: two blocks of 80 become readable and 40 stay behind.
    // Reading 3 first leaves 157, so a short read must not drop the remainder.
    narrow.process(stereo.data(), stereo.size());
    EXPECT_EQ(narrow.read(out.data(), 3), 3u);
    EXPECT_EQ(narrow.read(out.data(), out.size()), 157u);
}

TEST(Agc, LiftsAQuietModulatedTone) {
    Agc agc;
    ASSERT_TRUE(agc.init(16000, 1, 2, 0, 255, 25, false, 3));
    // 1 kHz at -47 dBFS, its loudness swinging at 3 Hz; 4 s in 10 ms blocks.
    std::vector<int16_t> in(64000);
    for (size_t i = 0; i < in.size(); i++) {
        double t = static_cast<double>(i) / 16000.0;
        double level = 32767.0 * std::pow(10.0, -47.0 / 20.0) * (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t));
        in[i] = static_cast<int16_t>(level * std::sin(2 * M_PI * 1000.0 * t));
    }
    std::vector<int16_t> out;
    std::vector<int16_t> block(160);
    for (size_t offset = 0; offset < in.size(); offset += 160) {
        agc.process(in.data() + offset, 160);
        size_t n = agc.read(block.data(), block.size());
        out.insert(out.end(), block.begin(), block.begin() + static_cast<long>(n));
    }
    ASSERT_EQ(out.size(), in.size());
    // The gain needs time to adapt, so only the last of the four seconds is compared.
    const size_t lastSecond = in.size() - 16000;
    double gain = signals::rmsDbfs(out, lastSecond, out.size()) - signals::rmsDbfs(in, lastSecond, in.size());
    EXPECT_GE(gain, 6.0);
}
