/*
 * Runs UdpSocketConnection against loopback and a missing interface to check when its reader acts:
 * how soon stop() returns, how pauses between failed openings grow, and when a multicast rejoin
 * falls due. Each test configures the connection before start(), polls the receiver's counters or
 * the connection's getters through waitUntil, and only then measures or compares. The growth test
 * swaps in a clock that jumps over the pauses and reads their lengths from captured log lines. The
 * others run in real time, so the multicast test takes at least seven seconds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/i_monotonic_clock.h"
#include "foundation/utils_time.h"
#include "net/udp_socket_connection.h"
#include "support/log_capture.h"
#include "support/multicast_socket.h"
#include "support/net_namespace.h"
#include "support/recording_packet_receiver.h"
#include "support/wait_until.h"

namespace {

int64_t timedStopMs(UdpSocketConnection &connection) {
    auto begin = std::chrono::steady_clock::now();
    connection.stop();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
}

TEST(UdpSocketConnectionTimingTest, StopEndsAPauseBeforeReopening) {
    RecordingPacketReceiver receiver;
    UdpSocketConnection connection("pause", 1, &receiver, 1);
    connection.setInterfaceName("no-such-nic0");  // every opening fails
    connection.setRxAddress("127.0.0.1");
    ASSERT_TRUE(connection.start());
    // Two failures: the reader now sits in a 3000 ms pause.
    ASSERT_TRUE(waitUntil([&] { return receiver.failed() >= 2; }));
    // The bound is far below the pause, so a stop() that waited for the pause to run out would
    // fail here.
    EXPECT_LT(timedStopMs(connection), 200);
}

// A clock whose sleeps end at once, moving it to the deadline.
class JumpingClock : public IMonotonicClock {
public:
    int64_t nowNs() override { return nowNs_.load(); }
    void sleepUntilNs(int64_t deadlineNs) override {
        int64_t now = nowNs_.load();
        // A failed exchange, spurious ones included, reloads now, so the loop ends once the clock
        // has reached the deadline and time never goes back. From 1000000000, a deadline of
        // 1500000000 is stored; a later call with 1200000000 changes nothing.
        while (now < deadlineNs && !nowNs_.compare_exchange_weak(now, deadlineNs)) {
        }
    }

private:
    std::atomic<int64_t> nowNs_{1000000000};
};

// The millisecond values of the "pause for %ld before connection" lines.
std::vector<long> loggedPauses(LogCapture &capture) {
    std::vector<long> pauses;
    const std::string marker = "} pause for ";
    for (const RecordingLogger::Line &line : capture.lines()) {
        const size_t at = line.text.find(marker);
        // strtol stops at the first character that is not a digit, so the rest of the line is
        // ignored. Lines without the marker are skipped, and log order is kept, which lets the
        // caller treat the index as the pause number.
        if (at != std::string::npos) pauses.push_back(std::strtol(line.text.c_str() + at + marker.size(), nullptr, 10));
    }
    return pauses;
}

TEST(UdpSocketConnectionTimingTest, ThePauseGrowsByAStepPerFailedOpeningUpToTheLimit) {
    LogCapture capture;
    JumpingClock clock;
    RecordingPacketReceiver receiver;
    UdpSocketConnection connection("backoff", 1, &receiver, 1);
    // Must come before start(), or the first pauses could run in real time. The clock is declared
    // ahead of the connection and so outlives it.
    connection.setPauseClock(&clock);
    connection.setInterfaceName("no-such-nic0");  // every opening fails
    connection.setRxAddress("127.0.0.1");
    ASSERT_TRUE(connection.start());
    const int steps = UdpSocketConnection::kMaxPauseMs / UdpSocketConnection::kPauseStepMs;
    // The last failure counted may not have logged its pause yet, hence one more failure than the
    // steps + 2 pauses required below. Those put at least two entries, at indexes steps and steps
    // + 1, at the limit.
    ASSERT_TRUE(waitUntil([&] { return receiver.failed() >= steps + 3; }));
    connection.stop();
    const std::vector<long> pauses = loggedPauses(capture);
    ASSERT_GE(pauses.size(), static_cast<size_t>(steps + 2));
    for (size_t i = 0; i < pauses.size(); ++i) {
        const long expected = std::min<long>((static_cast<long>(i) + 1) * UdpSocketConnection::kPauseStepMs,
                                             UdpSocketConnection::kMaxPauseMs);
        EXPECT_EQ(pauses[i], expected) << "pause " << i;
    }
}

TEST(UdpSocketConnectionTimingTest, StopEndsAPollWait) {
    RecordingPacketReceiver receiver;
    UdpSocketConnection connection("poll", 1, &receiver, 1);
    connection.setInterfaceName("lo");
    connection.setRxAddress("127.0.0.1");
    ASSERT_TRUE(connection.start());
    // Once connected, and with no sender in this test, the reader has only its poll wait for
    // stop() to interrupt.
    ASSERT_TRUE(waitUntil([&] { return receiver.connected() == 1; }));
    EXPECT_LT(timedStopMs(connection), 200);
}

// A quiet multicast connection wakes once per rejoin: the timer set when it
// connects is the rejoin's and nothing moves it before, and the next one is
// a whole wait later. Datagrams keep another connection from rejoining at
// all, since each begins its wait again. A rejoin period of 2 s gives poll
// waits of 5 or 6 s, each of which finds its rejoin due.
TEST(UdpSocketConnectionTimingTest, AQuietMulticastConnectionWakesOncePerRejoinAndDatagramsPutItOff) {
    // Entered before the connections start, so that what they open belongs to the new namespace.
    NetNamespace ns;
    ASSERT_TRUE(ns.enter()) << "cannot make a network namespace: " << ns.error();
    RecordingPacketReceiver quietReceiver, busyReceiver;
    UdpSocketConnection quiet("quiet", 1, &quietReceiver, 1), busy("busy", 1, &busyReceiver, 1);
    const int32_t port = 47012;
    quiet.setRxAddress("239.1.5.1");
    busy.setRxAddress("239.1.5.2");
    for (UdpSocketConnection *connection : {&quiet, &busy}) {
        connection->setInterfaceName("lo");
        connection->setRxPort(port);
        connection->setMulticastRejoinSecs(2);
    }
    const int64_t startMs = Utils::steadyNowMs();
    ASSERT_TRUE(quiet.start());
    ASSERT_TRUE(busy.start());
    ASSERT_TRUE(waitUntil([&] { return quietReceiver.connected() == 1 && busyReceiver.connected() == 1; }));
    const int64_t connectedMs = Utils::steadyNowMs();
    const int64_t planned = quiet.nextTimerMs();
    // The timer was set between startMs and connectedMs, so the shortest wait counts from the
    // first and the longest from the second, plus one coalescing step. With 10000 and 10040,
    // planned lies from 15000 to 16040 plus that step.
    EXPECT_GE(planned, startMs + 5000);
    EXPECT_LE(planned, connectedMs + 6000 + UdpEventLoop::kCoalesceStepMs);

    MulticastSocket talker("239.1.5.2", port, false);
    ASSERT_TRUE(talker.ok());
    int64_t lastSentMs = -1;
    int64_t timerBeforeRejoin = planned;
    int64_t timerAfterRejoin = -1;
    bool early = false;
    ASSERT_TRUE(waitUntil(
        [&] {
            // The order of reads matters: a zero count read after the timer means no rejoin had
            // been counted when the timer was sampled, and a time read after a positive count is
            // later than that rejoin.
            const int64_t timer = quiet.nextTimerMs();
            const uint64_t rejoins = quiet.periodicRejoinCount();
            const int64_t now = Utils::steadyNowMs();
            if (rejoins == 0 && timer != planned) timerBeforeRejoin = timer;
            if (rejoins > 0 && now < planned) early = true;
            // Read afresh, because the sample above may predate the rejoin.
            if (rejoins > 0 && timerAfterRejoin < 0) timerAfterRejoin = quiet.nextTimerMs();
            if (lastSentMs < 0 || now - lastSentMs >= 300) {
                talker.send({0x80, 0, 0, 1});
                lastSentMs = now;
            }
            // Seven seconds outlasts the longest first wait, so the busy connection would have
            // rejoined by now without its datagrams, yet it ends before the quiet one's second
            // rejoin, due at least 5000 ms after planned.
            return timerAfterRejoin >= 0 && now >= connectedMs + 7000;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(timerBeforeRejoin, planned);
    EXPECT_FALSE(early);
    EXPECT_GE(timerAfterRejoin, planned + 5000);
    EXPECT_EQ(quiet.periodicRejoinCount(), 1u);
    EXPECT_EQ(quiet.interfaceRejoinCount(), 0u);
    EXPECT_EQ(busy.periodicRejoinCount(), 0u);
    // Sending every 300 ms for 7000 ms gives about 23 datagrams, so 10 leaves room for slow
    // polling.
    EXPECT_GT(busyReceiver.datagrams().size(), 10u);
    quiet.stop();
    busy.stop();
}

}  // namespace
