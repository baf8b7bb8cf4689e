// MELPe through a bridge: a G.711 talker on group A, bridged in multistream
// mode into group B, which codes the audio as MELPe. One engine, in a network
// namespace of the test's own, heard by the RTP tone receiver.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/engine_group_fixture.h"
#include "support/net_namespace.h"
#include "support/rtp_tone_receiver.h"
#include "support/rtp_tone_sender.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kPortA = 24100;
constexpr uint16_t kPortB = 24102;
constexpr const char *kAddressA = "239.24.0.1";
constexpr const char *kAddressB = "239.24.0.2";
// 5 s of input in 20 ms G.711 frames.
constexpr int kInputFrames = 250;

// The strongest periodicity between 66 and 200 Hz, from the normalised
// autocorrelation (with a parabolic refinement of the best lag), in Hz.
double fundamentalHz(const std::vector<int16_t> &s, size_t begin, size_t end) {
    const size_t minLag = 40, maxLag = 121;
    std::vector<double> r(maxLag + 1, 0.0);
    for (size_t lag = minLag - 1; lag <= maxLag; ++lag) {
        double sum = 0, energy = 0;
        for (size_t i = begin; i + lag < end; ++i) {
            sum += double(s[i]) * double(s[i + lag]);
            energy += double(s[i]) * double(s[i]);
        }
        r[lag] = energy > 0 ? sum / energy : 0;
    }
    size_t best = minLag;
    for (size_t lag = minLag; lag < maxLag; ++lag) {
        if (r[lag] > r[best]) best = lag;
    }
    const double a = r[best - 1], b = r[best], c = r[best + 1];
    const double denominator = a - 2 * b + c;
    const double offset = denominator != 0 ? 0.5 * (a - c) / denominator : 0;
    return 8000.0 / (double(best) + offset);
}

class MelpeBridgeTest : public EngineGroupFixture {
protected:
    void SetUp() override {
        // The engine's threads are made after this and so live in it too.
        ASSERT_TRUE(ns.enter()) << "cannot make a network namespace for the multicast test: " << ns.error();
        EngineGroupFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(startEngineWithRealAudioGroups());
    }

    // Bridges A (G.711) into B (B's txAudio), sends 5 s into A and returns
    // what came out of B once its end frames arrived.
    RtpStreamReport bridgeFiveSeconds(const nlohmann::json &txAudioB, double pulseHz) {
        nlohmann::json b = multicastAudioGroupJson("B", kAddressB, kPortB, txAudioB, {{"enabled", false}});
        b["bridgeTargetOutputDetail"] = {{"mode", 1}};
        createAndJoin(multicastAudioGroupJson("A", kAddressA, kPortA, {{"encoder", 1}, {"framingMs", 20}}, {{"enabled", false}}));
        createAndJoin(b);
        createBridge("AB", {"A", "B"});

        RtpToneReceiver receiver;
        std::string error;
        EXPECT_TRUE(receiver.open(kAddressB, kPortB, error)) << error;
        receiver.start();
        RtpToneSenderOptions options;
        options.groupAddress = kAddressA;
        options.port = kPortA;
        options.pulseHz = pulseHz;
        options.levelDbfs = pulseHz > 0 ? -1.0 : -12.0;
        RtpToneSender sender(options);
        EXPECT_TRUE(sender.open(error)) << error;
        sender.start(kInputFrames);
        sender.join();
        EXPECT_TRUE(waitUntil(
            [&] {
                std::vector<RtpStreamReport> streams = receiver.streams();
                return !streams.empty() && streams[0].endFrames > 0;
            },
            10s))
            << "group B sent no end frames";
        receiver.stop();
        std::vector<RtpStreamReport> streams = receiver.streams();
        EXPECT_EQ(streams.size(), 1u);
        return streams.empty() ? RtpStreamReport{} : streams[0];
    }

    static void expectEvenStream(const RtpStreamReport &stream, size_t bytes, uint32_t step) {
        ASSERT_GT(stream.timestamps.size(), 2u);
        size_t wrongSize = 0, wrongStep = 0;
        for (size_t i = 0; i < stream.payloadSizes.size(); ++i) wrongSize += stream.payloadSizes[i] != bytes;
        for (size_t i = 1; i < stream.timestamps.size(); ++i) {
            wrongStep += uint32_t(stream.timestamps[i] - stream.timestamps[i - 1]) != step;
        }
        EXPECT_EQ(wrongSize, 0u) << "payloads of other than " << bytes << " bytes";
        EXPECT_EQ(wrongStep, 0u) << "timestamp steps other than " << step;
        EXPECT_EQ(stream.sequenceLost, 0u);
    }

    NetNamespace ns;
};

TEST_F(MelpeBridgeTest, TwentyFourHundredBitsPerSecondCarryAPulseTrainsPitch) {
    const RtpStreamReport stream = bridgeFiveSeconds({{"encoder", 52}}, 100.0);
    EXPECT_EQ(stream.payloadType, 77);
    ASSERT_NO_FATAL_FAILURE(expectEvenStream(stream, 7, 180));
    // 40000 samples of input in 180-sample packets.
    EXPECT_NEAR(double(stream.audioPackets), 222.0, 3.0);
    EXPECT_EQ(stream.undecodable, 0u);

    // Past the first second, the decoded audio repeats at the talker's rate.
    ASSERT_GT(stream.audio.size(), 8000u + 16000u);
    const double hz = fundamentalHz(stream.audio, 8000, 24000);
    std::printf("MELPe 2400: %zu packets, fundamental %.1f Hz\n", stream.audioPackets, hz);
    EXPECT_NEAR(hz, 100.0, 3.0);
}

TEST_F(MelpeBridgeTest, TwelveHundredBitsPerSecondInPairsOfRateFrames) {
    const RtpStreamReport stream = bridgeFiveSeconds({{"encoder", 51}, {"blockCount", 2}}, 100.0);
    EXPECT_EQ(stream.payloadType, 78);
    ASSERT_NO_FATAL_FAILURE(expectEvenStream(stream, 22, 1080));
    // 40000 samples in 1080-sample packets: one per 135 ms.
    EXPECT_NEAR(double(stream.audioPackets), 37.0, 2.0);
    // The first payload's clock offset is its arrival.
    ASSERT_FALSE(stream.audioClockOffsetNs.empty());
    const double spacingMs = double(stream.lastAudioArrivalNs - stream.audioClockOffsetNs.front()) / 1e6 /
                             double(stream.audioPackets - 1);
    EXPECT_NEAR(spacingMs, 135.0, 15.0);
    EXPECT_EQ(stream.undecodable, 0u);
    ASSERT_GT(stream.audio.size(), 8000u + 16000u);
    const double hz = fundamentalHz(stream.audio, 8000, 24000);
    std::printf("MELPe 1200: %zu packets, one per %.1f ms, fundamental %.1f Hz\n", stream.audioPackets, spacingMs, hz);
    EXPECT_NEAR(hz, 100.0, 3.0);
}

} // namespace
