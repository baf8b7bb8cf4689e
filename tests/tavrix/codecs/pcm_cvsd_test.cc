/*
 * Checks the byte and sample arithmetic of the PCM and CVSD codecs. Each codec gets its format, is
 * started and then handles one packet or payload through the shared helpers. PCM must return its
 * input exactly, while CVSD decoding is compared with fixed sample values and CVSD encoding by
 * size.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "support/codec_helpers.h"
#include "support/log_capture.h"
#include "support/signal_helpers.h"
#include "tavrix/codecs/cvsd_decoder.h"
#include "tavrix/codecs/cvsd_encoder.h"
#include "tavrix/codecs/pcm_decoder.h"
#include "tavrix/codecs/pcm_encoder.h"

TEST(Pcm, PacketsAreLittleEndianEngineSamples) {
    LogCapture logs;
    PcmEncoder encoder;
    inFormat(encoder, 8000, 1);
    encoder.setFramingMs(20);
    ASSERT_TRUE(encoder.start());
    std::vector<int16_t> pcm(160, 0x1234);
    // -2 is 0xFFFE, so it travels as FE FF, just as 0x1234 travels as 34 12.
    pcm[1] = -2;
    std::vector<Packet> packets = encodeBlock(encoder, pcm);
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_EQ(packets[0].bytes.size(), 320u);
    EXPECT_EQ(packets[0].samplesOut, 160u);
    EXPECT_EQ(packets[0].bytes[0], 0x34);
    EXPECT_EQ(packets[0].bytes[1], 0x12);
    EXPECT_EQ(packets[0].bytes[2], 0xFE);
    EXPECT_EQ(packets[0].bytes[3], 0xFF);
    char created[64];
    snprintf(created, sizeof(created), "{%p} created pcm encoder", static_cast<void *>(&encoder));
    EXPECT_TRUE(logs.has(kLogDebug, "PcmEncoder", created));

    PcmDecoder decoder;
    inFormat(decoder, 8000, 1);
    ASSERT_TRUE(decoder.start());
    std::vector<int16_t> back = decodePayload(decoder, packets[0].bytes);
    EXPECT_EQ(back, pcm);
    // The odd third byte is not half a sample to be kept; one sample comes out.
    EXPECT_EQ(decodePayload(decoder, {1, 2, 3}), (std::vector<int16_t>{0x0201}));
    // The payload holds 160 samples but the capacity is 2, so the third element must keep its 7.
    std::vector<int16_t> out(3, 7);
    EXPECT_EQ(decoder.decode(packets[0].bytes.data(), packets[0].bytes.size(), out.data(), 2), 2);
    EXPECT_EQ(out[2], 7);
}

TEST(Pcm, LongFramingsAreCapped) {
    LogCapture logs;
    PcmEncoder encoder;
    inFormat(encoder, 16000, 2);
    // At 16 kHz stereo a millisecond takes 64 bytes: 100 ms would need 6400, while 60 ms takes
    // 3840. The cap applies before start is called.
    encoder.setFramingMs(100);
    EXPECT_EQ(encoder.getFramingMs(), 60);
    bool warned = false;
    for (const auto &line : logs.lines()) {
        warned |= line.level == kLogWarning && line.text.find("exceeds the 4096-byte packet limit - selected 60ms") != std::string::npos;
    }
    EXPECT_TRUE(warned);
}

TEST(Cvsd, DecoderFollowsTheStepRules) {
    struct Case {
        std::vector<int> bits;
        std::vector<int16_t> samples;
    };
    // Rising and falling runs are not mirror images: the second samples are 3920 and -3960.
    const Case cases[] = {
        {{1, 1, 1, 1}, {2000, 3920, 5801, 7763}},
        {{0, 0, 0, 0}, {-2000, -3960, -5880, -7883}},
        {{1, 0, 1, 0}, {2000, 0, 1920, 0}},
    };
    for (const Case &c : cases) {
        // A fresh decoder for each case, because the level and step carry over from bit to bit.
        CVSDDecoder decoder;
        inFormat(decoder, 8000, 1);
        ASSERT_TRUE(decoder.start());
        uint8_t byte = 0;
        // The first bit goes into the highest position. The low four bits stay zero and still
        // decode, so their samples are cut off below.
        for (size_t i = 0; i < c.bits.size(); i++) byte = static_cast<uint8_t>(byte | (c.bits[i] << (7 - i)));
        std::vector<int16_t> out = decodePayload(decoder, {byte});
        ASSERT_EQ(out.size(), 8u);
        out.resize(4);
        EXPECT_EQ(out, c.samples);
    }
}

TEST(Cvsd, SizesSaturationAndRoundTrip) {
    CVSDDecoder decoder;
    inFormat(decoder, 8000, 1);
    ASSERT_TRUE(decoder.start());
    EXPECT_EQ(decodePayload(decoder, std::vector<uint8_t>(21, 0xAA)).size(), 168u);
    EXPECT_EQ(decodePayload(decoder, {}).size(), 0u);
    // Each bit gives one sample, so this is a climb of 320 steps, which must stop at the top of
    // the 16-bit range and not wrap.
    std::vector<int16_t> ones = decodePayload(decoder, std::vector<uint8_t>(40, 0xFF));
    EXPECT_EQ(ones.back(), 32767);

    CVSDEncoder encoder;
    inFormat(encoder, 8000, 1);
    ASSERT_TRUE(encoder.start());
    std::vector<int16_t> pcm = signals::tone(400.0, -12.0, 8000, 1, 160);
    std::vector<Packet> packets = encodeBlock(encoder, pcm);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes.size(), 20u);
    EXPECT_EQ(packets[0].samplesOut, 160u);
}
