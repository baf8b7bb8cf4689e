/*
 * Tests the noise suppressor on generated white noise: how much it removes, how it delays short
 * blocks, what it refuses and how it falls back when a model file is unusable. Audio is processed
 * in place, with interleaved channels, and process returns the number of values it handled. Level
 * checks use only the last second of a three second run, after the filter has had time to adapt.
 */
#include "tavrix/codecs/denoiser.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/signal_helpers.h"

using AudioUtils::Denoiser;

namespace {

// Runs n samples through in blocks of `block` and returns the output.
std::vector<int16_t> run(Denoiser &denoiser, const std::vector<int16_t> &in, size_t block) {
    // The input is copied because process overwrites its buffer, and callers need the original for
    // comparison. Values after the last whole block would stay unprocessed, so the tests use
    // lengths that divide evenly.
    std::vector<int16_t> out(in);
    for (size_t offset = 0; offset + block <= out.size(); offset += block) {
        EXPECT_EQ(denoiser.process(out.data() + offset, block), block);
    }
    return out;
}

} // namespace

TEST(Denoiser, LowersWhiteNoiseAtEngineRates) {
    struct Case {
        int rate, channels;
    };
    for (Case c : {Case{8000, 1}, Case{16000, 2}}) {
        SCOPED_TRACE(testing::Message() << c.rate << "/" << c.channels);
        Denoiser denoiser(c.rate, c.channels, 1.0f, nullptr, 0.0f);
        const size_t total = static_cast<size_t>(c.rate * c.channels * 3);
        std::vector<int16_t> noise = signals::whiteNoise(-30.0, total, 7);
        // Blocks are 20 ms long with all channels counted: 160 values at 8000 Hz mono, 640 at
        // 16000 Hz stereo.
        std::vector<int16_t> out = run(denoiser, noise, static_cast<size_t>(c.rate / 50 * c.channels));
        const size_t lastSecond = total - static_cast<size_t>(c.rate * c.channels);
        // Channels are measured apart, so one left unfiltered cannot hide behind the other.
        for (size_t ch = 0; ch < static_cast<size_t>(c.channels); ch++) {
            double drop = signals::rmsDbfs(noise, lastSecond, total, c.channels, ch) -
                          signals::rmsDbfs(out, lastSecond, total, c.channels, ch);
            EXPECT_GE(drop, 10.0) << "channel " << ch;
        }
    }
}

TEST(Denoiser, ZeroMixPassesAudioAndShortBlocksStartSilent) {
    Denoiser dry(8000, 1, 0.0f, nullptr, 0.0f);
    std::vector<int16_t> noise = signals::whiteNoise(-20.0, 800, 3);
    // 5 ms blocks: the first comes out silent, later ones lag by 5 ms.
    std::vector<int16_t> out = run(dry, noise, 40);
    for (size_t i = 0; i < 40; i++) ASSERT_EQ(out[i], 0) << i;
    // With a mix of zero the samples must return bit for bit, only shifted: out[40] equals
    // noise[0].
    for (size_t i = 40; i < 800; i++) ASSERT_EQ(out[i], noise[i - 40]) << i;
}

TEST(Denoiser, RejectsEmptyInputAndPassesUnsupportedRates) {
    LogCapture logs;
    Denoiser stereo(16000, 2, 1.0f, nullptr, 0.0f);
    int16_t one = 5;
    // A single value is less than one stereo frame, so nothing is processed and the result is 0.
    EXPECT_EQ(stereo.process(&one, 1), 0u);
    EXPECT_EQ(stereo.process(nullptr, 10), 0u);
    EXPECT_EQ(stereo.process(&one, 0), 0u);

    Denoiser odd(44100, 1, 1.0f, nullptr, 0.0f);
    std::vector<int16_t> noise = signals::whiteNoise(-20.0, 441, 5);
    std::vector<int16_t> copy = noise;
    // An unsupported rate is not an error for the caller: the full count comes back and the
    // samples stay as they were.
    EXPECT_EQ(odd.process(copy.data(), copy.size()), copy.size());
    EXPECT_EQ(copy, noise);
    EXPECT_TRUE(logs.has(kLogWarning, "AudioUtils", "Denoiser: sampling rate 44100 is not supported; audio passes unchanged"));
}

TEST(Denoiser, ModelPathsFallBackToBuiltIn) {
    LogCapture logs;
    // mkstemp writes the generated name into this array, so it must be writable and cannot be a
    // pointer to a literal.
    char path[] = "/tmp/denoiser_model_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The new file is empty, so it opens but holds no model. The second path cannot be opened at
    // all, and each case has its own warning.
    Denoiser readable(8000, 1, 1.0f, path, 0.0f);
    Denoiser missing(8000, 1, 1.0f, "/nonexistent/model.rnnn", 0.0f);
    unlink(path);
    EXPECT_TRUE(logs.has(kLogWarning, "AudioUtils", std::string("Denoiser: failed to load model '") + path + "'; using built-in"));
    EXPECT_TRUE(logs.has(kLogWarning, "AudioUtils",
                         "Denoiser: cannot open model '/nonexistent/model.rnnn'; using built-in (no such file)"));
    // Still suppresses.
    std::vector<int16_t> noise = signals::whiteNoise(-30.0, 24000, 9);
    std::vector<int16_t> out = run(missing, noise, 160);
    EXPECT_GE(signals::rmsDbfs(noise, 16000, 24000) - signals::rmsDbfs(out, 16000, 24000), 10.0);
}

TEST(Denoiser, VadGateKeepsSpeechDry) {
    // With a gate of 1 the wet share follows the speech probability, which
    // white noise keeps low: most of the noise passes.
    Denoiser gated(8000, 1, 1.0f, nullptr, 1.0f);
    Denoiser open(8000, 1, 1.0f, nullptr, 0.0f);
    std::vector<int16_t> noise = signals::whiteNoise(-30.0, 24000, 11);
    std::vector<int16_t> gatedOut = run(gated, noise, 160);
    std::vector<int16_t> openOut = run(open, noise, 160);
    // With the gate at 0 the filtered signal is used in full, so the gated output must stay at
    // least 3 dB louder.
    EXPECT_GT(signals::rmsDbfs(gatedOut, 16000, 24000), signals::rmsDbfs(openOut, 16000, 24000) + 3.0);
}
