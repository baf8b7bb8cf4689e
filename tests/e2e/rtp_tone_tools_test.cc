/*
 * Checks the tone measuring functions on generated sines, then the receiver's packet accounting,
 * then sender and receiver together over multicast. The first two tests make their input in
 * memory, and datagrams go to accept() with invented arrival times, so exact gaps can be expected.
 * The last test sends real packets inside a network namespace and applies the same measuring
 * functions to the audio the receiver decoded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "media/rtp_header_extension.h"
#include "support/net_namespace.h"
#include "support/rtp_tone_receiver.h"
#include "support/rtp_tone_sender.h"
#include "support/wait_until.h"
#include "tavrix/codecs/rtp_packet.h"

namespace {

// The level sets the peak: -20 dBFS gives an amplitude of 32767 * 0.1, about 3277. The tests
// expect levelDbfs() to return the same figure, so it must read a full-scale sine as 0, not as -3.
std::vector<int16_t> sine(double frequency, double levelDbfs, size_t count) {
    std::vector<int16_t> out(count);
    const double amplitude = 32767.0 * std::pow(10.0, levelDbfs / 20.0);
    for (size_t i = 0; i < count; ++i) out[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * frequency * i / 8000.0)));
    return out;
}

TEST(ToneAnalysis, FindsFrequencyAndLevelOfSines) {
    struct Case {
        double frequency;
        double level;
    } cases[] = {{440, -6}, {1000, -12}, {1003, -30}, {3100, -20}};
    for (const Case &c : cases) {
        // 4000 samples at 8000 a second last half a second, so transform bins of that length lie 2
        // Hz apart and 1003 Hz falls midway between two. The 0.5 Hz tolerance needs more than the
        // nearest bin.
        std::vector<int16_t> samples = sine(c.frequency, c.level, 4000);
        EXPECT_NEAR(peakFrequencyHz(samples.data(), samples.size()), c.frequency, 0.5) << c.frequency;
        EXPECT_NEAR(levelDbfs(samples.data(), samples.size()), c.level, 0.1) << c.frequency;
    }
    // Silence has no finite level in decibels; exactly -200 and a frequency of 0 stand for it.
    std::vector<int16_t> silence(4000, 0);
    EXPECT_EQ(levelDbfs(silence.data(), silence.size()), -200.0);
    EXPECT_EQ(peakFrequencyHz(silence.data(), 100), 0.0);
}

// The extension is built first because its length sizes the skeleton. The checks are EXPECT
// because ASSERT needs a function returning void.
std::vector<uint8_t> headerOnlyPacket(uint32_t ssrc, uint16_t flags) {
    uint8_t extension[kHdrExtMaxDataSize] = {0};
    uint8_t zeros[kHdrExtNodeIdSize] = {0};
    uint16_t length = buildHeaderExtension(flags, 0, 0, zeros, zeros, 0, 0, extension);
    RtpPacket packet;
    EXPECT_TRUE(packet.buildSkeleton(length, nullptr, 0));
    EXPECT_TRUE(packet.buildHeader(118, false, ssrc, 7, 960, extension, length, kGroupHeaderExtensionProfile));
    return std::vector<uint8_t>(packet.data(), packet.data() + packet.length());
}

TEST(ToneReceiver, CountsEndFramesAndSurvivesMalformedDatagrams) {
    RtpToneReceiver receiver;
    std::vector<uint8_t> end = headerOnlyPacket(0xABCD, kHdrExtFlagEnd);
    std::vector<uint8_t> notEnd = headerOnlyPacket(0xABCD, kHdrExtFlagStart);
    receiver.accept(notEnd.data(), notEnd.size(), 1000);
    receiver.accept(end.data(), end.size(), 5000);
    receiver.accept(end.data(), end.size(), 9000);

    // The last two carry SSRC 1, so accepting either would add a second stream to the report. The
    // third sets the extension bit and claims 9 words, 36 bytes, of which none follow.
    const std::vector<std::vector<uint8_t>> malformed = {
        {0x80, 0x00},                                          // shorter than a header
        {0x40, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},               // version 1
        {0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x07, 0x78, 0, 9}, // extension past the end
    };
    for (const auto &datagram : malformed) receiver.accept(datagram.data(), datagram.size(), 1);

    EXPECT_EQ(receiver.malformed(), malformed.size());
    std::vector<RtpStreamReport> streams = receiver.streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].ssrc, 0xABCDu);
    EXPECT_EQ(streams[0].packets, 3u);
    EXPECT_EQ(streams[0].audioPackets, 0u);
    EXPECT_EQ(streams[0].endFrames, 2u);
    EXPECT_EQ(streams[0].firstEndArrivalNs, 5000);
    EXPECT_EQ(streams[0].maxGapNs, 4000);
    // Header-only frames carry no audio: they open no audio gap.
    EXPECT_EQ(streams[0].maxAudioGapNs, 0);
}

TEST(ToneTools, SenderReachesReceiverOverLoopbackMulticastInANamespace) {
    NetNamespace ns;
    // Entered before any socket is opened, since a socket stays in the namespace it was created
    // in.
    ASSERT_TRUE(ns.enter()) << "cannot make a network namespace: " << ns.error();
    RtpToneReceiver receiver;
    std::string error;
    ASSERT_TRUE(receiver.open("239.19.7.1", 27001, error)) << error;
    receiver.start();

    RtpToneSenderOptions options;
    options.groupAddress = "239.19.7.1";
    options.port = 27001;
    options.ssrc = 0x11223344;
    options.clickEveryFrames = 20;
    options.clickFirstFrame = 10;
    RtpToneSender sender(options);
    ASSERT_TRUE(sender.open(error)) << error;
    constexpr int kFrames = 60;
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(sender.sendFrame());

    ASSERT_TRUE(waitUntil([&] { return receiver.packetsFrom(0x11223344) >= kFrames; }))
        << receiver.packetsFrom(0x11223344);
    receiver.stop();
    std::vector<RtpStreamReport> streams = receiver.streams();
    ASSERT_EQ(streams.size(), 1u);
    const RtpStreamReport &stream = streams[0];
    EXPECT_EQ(stream.payloadType, 0);
    EXPECT_EQ(stream.audioPackets, size_t(kFrames));
    EXPECT_EQ(stream.undecodable, 0u);
    EXPECT_EQ(stream.sequenceLost, 0u);
    ASSERT_EQ(stream.audio.size(), size_t(kFrames * RtpToneSender::kFrameSamples));
    // Clicks in frames 10, 30 and 50; the tone measured in a click-free stretch.
    EXPECT_EQ(sender.clickSendTimesNs().size(), 3u);
    EXPECT_EQ(stream.clickArrivalNs.size(), 3u);
    // Frames 11 to 28: right after the click in frame 10, and ending one frame short of the click
    // in frame 30.
    const int16_t *clean = stream.audio.data() + 11 * RtpToneSender::kFrameSamples;
    const size_t cleanCount = 18 * RtpToneSender::kFrameSamples;
    EXPECT_NEAR(peakFrequencyHz(clean, cleanCount), 1000.0, 1.0);
    EXPECT_NEAR(levelDbfs(clean, cleanCount), -12.0, 0.3);
}

} // namespace
