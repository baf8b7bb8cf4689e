// The shared-key UDP streamer against a relay end on 127.0.0.1: probes and
// their answers for every cipher and IV layout, media both ways, the replay
// and session checks, bad datagrams, and liveness on a manual clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "relay/shared_key_udp_streamer.h"
#include "support/leaf_recorders.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/recording_packet_receiver.h"
#include "support/shared_key_udp_relay.h"
#include "tavrix/media/buffer_pool.h"
#include "tavrix/media/referenced_buffer.h"

namespace {

const char kPassword[] = "00112233445566778899aabbccddeeff";

struct StreamerAtRelay {
    StreamerAtRelay(int32_t cryptoType, uint16_t ivBytes, IMonotonicClock *clock = nullptr, uint64_t session = 9)
        : relay(cryptoType, kPassword, ivBytes), streamer("SKUS:test", &receiver, 77, clock) {
        SharedKeyUdpStreamer::Settings settings;
        settings.sessionId = session;
        settings.cryptoType = cryptoType;
        settings.password = kPassword;
        settings.bytesInIvField = ivBytes;
        settings.relayAddress = "127.0.0.1";
        settings.relayPort = relay.port();
        settings.keepaliveIntervalSecs = 15;
        streamer.configure(settings);
    }
    ~StreamerAtRelay() { streamer.stop(); }
    RecordingPacketReceiver receiver;
    SharedKeyUdpRelay relay;
    SharedKeyUdpStreamer streamer;
};

TEST(SharedKeyUdpStreamerTest, ProbesOfEveryCipherAndIvLayoutAreAnsweredAndMakeTheStreamerLive) {
    for (int32_t cryptoType : {1, 2, 3, 4}) {
        for (uint16_t ivBytes : {uint16_t{0}, uint16_t{64}}) {
            StreamerAtRelay s(cryptoType, ivBytes);
            ASSERT_TRUE(s.streamer.start());
            ASSERT_TRUE(waitUntil([&] { return s.streamer.isLive(); })) << cryptoType << "/" << ivBytes;
            EXPECT_EQ(s.receiver.connected(), 1);
            ASSERT_TRUE(waitUntil([&] { return s.relay.receivedOfType(1).size() == 5; }));
            const std::vector<SharedKeyUdpRelay::Datagram> probes = s.relay.receivedOfType(1);
            for (size_t i = 0; i < probes.size(); ++i) {
                EXPECT_EQ(probes[i].session, 9u);
                EXPECT_EQ(probes[i].counter, i + 1);
                EXPECT_EQ(probes[i].payload.size(), 8u);
            }
            EXPECT_NE(s.streamer.lastReceiveMs(), 0);
            s.streamer.stop();
            EXPECT_EQ(s.receiver.disconnected(), 1);
        }
    }
}

TEST(SharedKeyUdpStreamerTest, MediaTravelBothWaysBehindTheMediaHeader) {
    StreamerAtRelay s(1, 0);
    ASSERT_TRUE(s.streamer.start());
    ASSERT_TRUE(waitUntil([&] { return s.streamer.isLive(); }));
    BufferPool pool;
    const std::vector<uint8_t> frame = {1, 0, 9, 0, 0, 0, 0, 0, 4, 0, 0, 7, 0xAA, 0xBB};
    ReferencedBuffer *buffer = pool.acquire(frame.data(), frame.size());
    s.streamer.enqueue(buffer);
    buffer->release();
    ASSERT_TRUE(waitUntil([&] { return s.relay.receivedOfType(0).size() == 1; }));
    EXPECT_EQ(s.relay.receivedOfType(0)[0].payload, frame);
    EXPECT_EQ(s.relay.receivedOfType(0)[0].counter, 6u);

    s.relay.send(0, 9, 100, {1, 2, 3});
    ASSERT_TRUE(waitUntil([&] { return s.receiver.datagrams().size() == 1; }));
    EXPECT_EQ(s.receiver.datagrams()[0].bytes, std::string("\x01\x02\x03"));
    EXPECT_FALSE(s.receiver.datagrams()[0].sender.empty());
}

TEST(SharedKeyUdpStreamerTest, ReplayedLateAndForeignDatagramsAreDropped) {
    LogCapture capture;
    StreamerAtRelay s(3, 64);
    s.relay.setAnswerProbes(false);
    ASSERT_TRUE(s.streamer.start());
    ASSERT_TRUE(waitUntil([&] { return s.relay.hasPeer(); }));
    auto delivered = [&] { return s.receiver.datagrams().size(); };
    struct Step {
        uint64_t session;
        uint32_t counter;
        bool taken;
        const char *line;
    };
    const Step steps[] = {
        {9, 10, true, nullptr},
        {9, 10, false, "duplicate/replayed or late packet ctr=10 lastCtr=10"},
        {9, 9, false, "duplicate/replayed or late packet ctr=9 lastCtr=10"},
        {9, 11, true, nullptr},
        {9, 40, true, "SKU UDP ctr resync bytesRead="},
        {5, 41, false, "received session 5 does not match active session 9"},
        // Another session left the last counter at 40.
        {9, 41, true, nullptr},
        // Far behind (more than half the counter space ahead): late.
        {9, 0xFFFFFFFFu, false, "duplicate/replayed or late packet ctr=4294967295 lastCtr=41"},
        {9, 0x7FFFFFFFu + 41, true, nullptr},
        {9, 0xFFFFFFFFu, true, nullptr},
        // The sender skips 0 when it wraps.
        {9, 1, true, nullptr},
    };
    size_t expected = 0;
    for (const Step &step : steps) {
        s.relay.send(0, step.session, step.counter, {0x55});
        if (step.taken) ++expected;
        if (step.line != nullptr) {
            EXPECT_TRUE(waitForLog(capture, step.line)) << step.line;
        }
        ASSERT_TRUE(waitUntil([&] { return delivered() == expected; })) << step.counter;
    }
    // Garbage, a short datagram and one from another port of the relay host.
    s.relay.sendRaw(std::vector<uint8_t>(40, 0x11));
    EXPECT_TRUE(waitForLog(capture, "decryption failure"));
    s.relay.sendRaw(std::vector<uint8_t>(9, 0x11));
    EXPECT_TRUE(waitForLog(capture, "bytesRead=9 but not sufficient"));
    s.relay.send(0, 9, 50, {0x66}, true);
    s.relay.send(0, 9, 51, {0x77});
    ASSERT_TRUE(waitUntil([&] { return delivered() == expected + 1; }));
    EXPECT_EQ(s.receiver.datagrams().back().bytes, std::string("\x77"));
    EXPECT_EQ(s.receiver.connected(), 1);
}

TEST(SharedKeyUdpStreamerTest, LivenessEndsAfterOneAndAQuarterIntervalsWithoutReceipt) {
    LogCapture capture;
    ManualClock clock;
    StreamerAtRelay s(2, 0, &clock);
    ASSERT_TRUE(s.streamer.start());
    ASSERT_TRUE(waitUntil([&] { return s.streamer.isLive() && s.relay.receivedOfType(1).size() == 5; }));
    ASSERT_TRUE(waitUntil([&] { return s.streamer.lastReceiveMs() != 0; }));
    s.relay.setAnswerProbes(false);
    // No housekeeping effect before a whole interval.
    clock.advanceMs(14999);
    s.streamer.performHouseKeeping();
    EXPECT_TRUE(s.streamer.isLive());
    clock.advanceMs(18751 - 14999);
    s.streamer.performHouseKeeping();
    EXPECT_FALSE(s.streamer.isLive());
    EXPECT_TRUE(logHas(capture, "no RX for 18751 ms (>18750 ms incl. grace)"));
    // The probe sent there is answered once the relay answers again.
    ASSERT_TRUE(waitUntil([&] { return s.relay.receivedOfType(1).size() == 6; }));
    s.relay.setAnswerProbes(true);
    clock.advanceMs(15000);
    s.streamer.performHouseKeeping();
    EXPECT_TRUE(waitUntil([&] { return s.streamer.isLive(); }));
    EXPECT_TRUE(logHas(capture, "keepalive probe OK; restoring internal connected state"));
    EXPECT_EQ(s.receiver.connected(), 1);
}

TEST(SharedKeyUdpStreamerTest, UnusableSettingsFailTheStart) {
    LogCapture capture;
    struct Case {
        int32_t cryptoType;
        const char *password;
        uint16_t ivBytes;
        const char *line;
    };
    for (const Case &c : {Case{5, kPassword, 0, "crypto type invalid"}, Case{1, "xyz", 0, "crypto password invalid"},
                          Case{1, kPassword, 8, "crypto IV pool invalid"}}) {
        RecordingPacketReceiver receiver;
        SharedKeyUdpStreamer streamer("SKUS:bad", &receiver, 1);
        SharedKeyUdpStreamer::Settings settings;
        settings.sessionId = 9;
        settings.cryptoType = c.cryptoType;
        settings.password = c.password;
        settings.bytesInIvField = c.ivBytes;
        settings.relayAddress = "127.0.0.1";
        settings.relayPort = 9;
        streamer.configure(settings);
        EXPECT_FALSE(streamer.start()) << c.line;
        EXPECT_TRUE(logHas(capture, c.line)) << c.line;
        EXPECT_FALSE(streamer.isRunning());
        EXPECT_TRUE(streamer.stop());
    }
}

}  // namespace
