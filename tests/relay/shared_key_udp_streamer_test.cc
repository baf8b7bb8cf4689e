// The shared-key UDP streamer against a relay end on 127.0.0.1: probes and
// their answers for every cipher and IV layout, media both ways, the replay
// and session checks, bad datagrams, and liveness on a manual clock.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "media/buffer_pool.h"
#include "media/referenced_buffer.h"
#include "relay/shared_key_udp_streamer.h"
#include "support/leaf_recorders.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/recording_packet_receiver.h"
#include "support/scoped_env.h"
#include "support/shared_key_udp_relay.h"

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

// A streamer of plain datagrams from session 9 that is never started:
// datagrams reach its checks through takeDatagram, on the test's thread.
struct PlainStreamer {
    explicit PlainStreamer(IPacketReceiver &receiver) : streamer("SKUS:plain", &receiver, 5, &clock) {
        SharedKeyUdpStreamer::Settings settings;
        settings.sessionId = 9;
        settings.keepaliveIntervalSecs = 15;
        streamer.configure(settings);
    }
    // Version 1, type, session 9, payload.
    void take(uint8_t type, const std::vector<uint8_t> &payload) {
        std::vector<uint8_t> datagram = {1, 0, type, 0, 0, 0, 0, 0, 0, 0, 9};
        datagram.insert(datagram.end(), payload.begin(), payload.end());
        streamer.takeDatagram(datagram.data(), datagram.size());
    }
    void takeKeepaliveAnswer(int64_t echoedMs) {
        std::vector<uint8_t> payload(sizeof(echoedMs));
        memcpy(payload.data(), &echoedMs, sizeof(echoedMs));
        take(SharedKeyUdpStreamer::kTypeKeepaliveAnswer, payload);
    }
    ManualClock clock;
    SharedKeyUdpStreamer streamer;
};

size_t linesWith(LogCapture &capture, const std::string &text) {
    size_t count = 0;
    for (const RecordingLogger::Line &line : capture.lines()) {
        if (line.text.find(text) != std::string::npos) ++count;
    }
    return count;
}

TEST(SharedKeyUdpStreamerTest, KeepaliveAnswerTimesOutsideTheClockAreIgnoredWithoutOverflow) {
    LogCapture capture;
    RecordingPacketReceiver receiver;
    PlainStreamer s(receiver);
    constexpr int64_t kNoLine = -1;
    struct Case {
        const char *name;
        // The echoed time for the clock's now.
        std::function<int64_t(int64_t)> echoed;
        // The round trip the line gives for that now, or kNoLine.
        std::function<int64_t(int64_t)> roundTrip;
    };
    auto fixed = [](int64_t value) { return [value](int64_t) { return value; }; };
    const std::vector<Case> cases = {
        {"lowest", fixed(std::numeric_limits<int64_t>::min()), fixed(kNoLine)},
        {"negative", fixed(-1), fixed(kNoLine)},
        {"highest", fixed(std::numeric_limits<int64_t>::max()), fixed(kNoLine)},
        {"future", [](int64_t now) { return now + 1000; }, fixed(kNoLine)},
        {"just sent", [](int64_t now) { return now; }, fixed(0)},
        {"5 ms ago", [](int64_t now) { return now - 5; }, fixed(5)},
        {"clock start", fixed(0), [](int64_t now) { return now; }},
    };
    for (const Case &c : cases) {
        // A window apart, so that the throttle holds no line back.
        s.clock.advanceMs(RepeatedLineThrottle::kDefaultWindowMs);
        const int64_t now = s.clock.nowMs();
        const size_t before = linesWith(capture, "keepalive response RTT");
        s.takeKeepaliveAnswer(c.echoed(now));
        const int64_t roundTrip = c.roundTrip(now);
        EXPECT_EQ(linesWith(capture, "keepalive response RTT"), before + (roundTrip == kNoLine ? 0u : 1u)) << c.name;
        if (roundTrip != kNoLine) {
            EXPECT_TRUE(logHas(capture, "keepalive response RTT ~" + std::to_string(roundTrip) + " ms")) << c.name;
        }
    }
}

// Records, at the connected notice, what another thread would see of the
// streamer at that moment.
class NoticeTimeReceiver : public RecordingPacketReceiver {
public:
    void onPacketReceiverConnected(uint64_t context) override {
        liveAtNotice = streamer->isLive();
        lastReceiveAtNotice = streamer->lastReceiveMs();
        RecordingPacketReceiver::onPacketReceiverConnected(context);
    }
    SharedKeyUdpStreamer *streamer = nullptr;
    bool liveAtNotice = true;
    int64_t lastReceiveAtNotice = 0;
};

TEST(SharedKeyUdpStreamerTest, LivenessIsPublishedAfterTheReceiveTimeAndTheConnectedNotice) {
    NoticeTimeReceiver receiver;
    PlainStreamer s(receiver);
    receiver.streamer = &s.streamer;
    s.take(SharedKeyUdpStreamer::kTypeMedia, {0x42});
    EXPECT_EQ(receiver.connected(), 1);
    // Seen live before the notice, the link would use a path it was never
    // told about; seen live with no receipt time, housekeeping would judge
    // it silent since the clock began and clear it.
    EXPECT_FALSE(receiver.liveAtNotice);
    EXPECT_EQ(receiver.lastReceiveAtNotice, s.clock.nowMs());
    EXPECT_TRUE(s.streamer.isLive());
    ASSERT_EQ(receiver.datagrams().size(), 1u);
}

TEST(SharedKeyUdpStreamerTest, FloodOfBadDatagramsWritesOneLinePerWindowWithTheCountHeldBack) {
    LogCapture capture;
    RecordingPacketReceiver receiver;
    PlainStreamer s(receiver);
    struct Case {
        std::function<void()> send;
        const char *line;
    };
    const std::vector<Case> cases = {
        {[&] {
             const uint8_t shortDatagram[5] = {1, 0, 0, 0, 0};
             s.streamer.takeDatagram(shortDatagram, sizeof(shortDatagram));
         },
         "bytesRead=5 but not sufficient"},
        {[&] { s.take(7, {}); }, "invalid op 7 from session=9"},
        {[&] {
             const uint8_t otherSession[11] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4};
             s.streamer.takeDatagram(otherSession, sizeof(otherSession));
         },
         "received session 4 does not match active session 9"},
    };
    for (const Case &c : cases) {
        for (int i = 0; i < 1000; ++i) c.send();
        EXPECT_EQ(linesWith(capture, c.line), 1u) << c.line;
    }
    s.clock.advanceMs(RepeatedLineThrottle::kDefaultWindowMs);
    // The first case's next line is written with its count; the others have
    // gone quiet, so that same call writes their line with the count again
    // (a flood at one instant has no held-back line formatted).
    for (const Case &c : cases) {
        c.send();
        const char *count = " (999 more held back)";
        EXPECT_TRUE(logHas(capture, std::string(c.line) + count)) << c.line;
    }
}

TEST(SharedKeyUdpStreamerTest, HousekeepingTraceCarriesBothCounters) {
    LogCapture capture;
    ScopedEnv tracing("ZVT_DEBUG_UDP_STREAMER_IN_RELEASE", "1");
    RecordingPacketReceiver receiver;
    ManualClock clock;
    SharedKeyUdpStreamer streamer("SKUS:trace", &receiver, 3, &clock);
    SharedKeyUdpStreamer::Settings settings;
    settings.sessionId = 9;
    settings.cryptoType = 1;
    settings.password = kPassword;
    settings.lastCounter = 77;
    settings.keepaliveIntervalSecs = 15;
    // No relay address: no sender and no probes, so the counters stand still.
    streamer.configure(settings);
    ASSERT_TRUE(streamer.start());
    streamer.performHouseKeeping();
    EXPECT_TRUE(logHas(capture, "performHouseKeeping: now=" + std::to_string(clock.nowMs()) +
                                    ", _lastRxTs=0, _lastKeepaliveSent=0, _txPacketCtr=77, _rxPacketCtr=0"));
    streamer.stop();
}

TEST(SharedKeyUdpStreamerTest, RefusedPriorityMarkingFailsTheAttemptWithItsLine) {
    struct Case {
        int markResult;
        bool live;
    };
    for (const Case &c : {Case{EPERM, false}, Case{0, true}}) {
        LogCapture capture;
        StreamerAtRelay s(1, 0);
        std::atomic<int> marks{0};
        std::atomic<int32_t> markedPriority{-1};
        SharedKeyUdpStreamer::Settings settings;
        settings.sessionId = 9;
        settings.cryptoType = 1;
        settings.password = kPassword;
        settings.relayAddress = "127.0.0.1";
        settings.relayPort = s.relay.port();
        settings.priority = 1;
        settings.markTransmitPriority = [&, c](int, int32_t priority) {
            markedPriority.store(priority);
            ++marks;
            return c.markResult;
        };
        s.streamer.configure(settings);
        ASSERT_TRUE(s.streamer.start());
        ASSERT_TRUE(waitUntil([&] { return marks.load() > 0; }));
        EXPECT_EQ(markedPriority.load(), 1);
        if (c.live) {
            EXPECT_TRUE(waitUntil([&] { return s.streamer.isLive(); }));
            EXPECT_FALSE(logHas(capture, "setSocketTransmitPriority failed"));
        } else {
            EXPECT_TRUE(waitForLog(capture, "setSocketTransmitPriority failed, errno=" + std::to_string(EPERM)));
            // The attempt ended before its probes: nothing reached the relay.
            EXPECT_TRUE(s.relay.received().empty());
            EXPECT_FALSE(s.streamer.isLive());
        }
        s.streamer.stop();
    }
}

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
    // Each step a throttle window after the last, so that each line is written.
    ManualClock clock;
    StreamerAtRelay s(3, 64, &clock);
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
        clock.advanceMs(RepeatedLineThrottle::kDefaultWindowMs);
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
    // An answer still on its way would count as a receipt once the clock has
    // moved on: a media datagram sent behind the answers shows they are all in.
    s.relay.sendNext(0, 9, {0x55});
    ASSERT_TRUE(waitUntil([&] { return s.receiver.datagrams().size() == 1; }));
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
