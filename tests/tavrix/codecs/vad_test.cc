#include "tavrix/codecs/vad.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/manual_clock.h"
#include "support/speech_like.h"

using AudioUtils::Vad;

namespace {

// Feeds one second of speech in 20 ms calls; returns how many calls said voice.
int feedSpeech(Vad &vad, int rate) {
    int voiced = 0;
    const size_t block = static_cast<size_t>(rate / 50);
    for (int i = 0; i < 50; i++) {
        std::vector<int16_t> s = speechLike(rate, block, -10.0, static_cast<size_t>(i) * block);
        if (vad.process(s.data(), s.size()) == Vad::kVoice) voiced++;
    }
    return voiced;
}

} // namespace

TEST(Vad, DetectsSpeechAtBothRatesAndNotSilence) {
    for (int rate : {8000, 16000}) {
        SCOPED_TRACE(rate);
        ManualClock clock;
        Vad vad(&clock);
        vad.configure(rate, 0);
        std::vector<int16_t> silence(320, 0);
        EXPECT_EQ(vad.process(silence.data(), silence.size()), Vad::kSilence);
        EXPECT_FALSE(vad.isSpeaking());
        EXPECT_GT(feedSpeech(vad, rate), 40);
        EXPECT_TRUE(vad.isSpeaking());
    }
}

TEST(Vad, OtherRatesAndShortCallsCountNothing) {
    ManualClock clock;
    Vad vad(&clock);
    vad.configure(44100, 0);
    EXPECT_EQ(feedSpeech(vad, 44100), 0);
    EXPECT_FALSE(vad.isSpeaking());

    Vad narrow(&clock);
    narrow.configure(8000, 7);  // unknown modes act as 0
    std::vector<int16_t> s = speechLike(8000, 159, -10.0);
    EXPECT_EQ(narrow.process(s.data(), s.size()), Vad::kSilence);
    EXPECT_EQ(narrow.process(nullptr, 320), Vad::kSilence);
    EXPECT_FALSE(narrow.isSpeaking());
}

TEST(Vad, SpeakingHangsFifteenSecondsOfSilence) {
    ManualClock clock;
    Vad vad(&clock);
    vad.configure(8000, 0);
    ASSERT_GT(feedSpeech(vad, 8000), 40);
    ASSERT_TRUE(vad.isSpeaking());

    std::vector<int16_t> silence(160, 0);
    // The detector itself holds voice for a few frames after speech; the
    // hang starts with the first silent verdict.
    int held = 0;
    while (vad.process(silence.data(), silence.size()) == Vad::kVoice) {
        ASSERT_LT(++held, 50);
        clock.advanceMs(20);
    }
    // Silent 20 ms calls up to 14,980 ms, then one more step to 15,000 ms.
    for (int i = 0; i < 749; i++) {
        clock.advanceMs(20);
        ASSERT_TRUE(vad.isSpeaking()) << "call " << i;
        EXPECT_EQ(vad.process(silence.data(), silence.size()), Vad::kSilence);
    }
    clock.advanceMs(19);
    EXPECT_TRUE(vad.isSpeaking());
    clock.advanceMs(1);
    EXPECT_FALSE(vad.isSpeaking());
    EXPECT_EQ(vad.process(silence.data(), silence.size()), Vad::kSilence);
    EXPECT_FALSE(vad.isSpeaking());
}

TEST(Vad, IsReferenceCounted) {
    Vad *vad = new Vad();
    vad->addRef();
    vad->addRef();
    vad->release();
    EXPECT_EQ(vad->getRefCount(), 1);
    vad->release();  // deletes; ASan reports a leak otherwise
}
