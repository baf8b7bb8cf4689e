#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/i_monotonic_clock.h"
#include "net/udp_socket_connection.h"
#include "support/log_capture.h"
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
    EXPECT_LT(timedStopMs(connection), 200);
}

// A clock whose sleeps end at once, moving it to the deadline.
class JumpingClock : public IMonotonicClock {
public:
    int64_t nowNs() override { return nowNs_.load(); }
    void sleepUntilNs(int64_t deadlineNs) override {
        int64_t now = nowNs_.load();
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
        if (at != std::string::npos) pauses.push_back(std::strtol(line.text.c_str() + at + marker.size(), nullptr, 10));
    }
    return pauses;
}

TEST(UdpSocketConnectionTimingTest, ThePauseGrowsByAStepPerFailedOpeningUpToTheLimit) {
    LogCapture capture;
    JumpingClock clock;
    RecordingPacketReceiver receiver;
    UdpSocketConnection connection("backoff", 1, &receiver, 1);
    connection.setPauseClock(&clock);
    connection.setInterfaceName("no-such-nic0");  // every opening fails
    connection.setRxAddress("127.0.0.1");
    ASSERT_TRUE(connection.start());
    const int steps = UdpSocketConnection::kMaxPauseMs / UdpSocketConnection::kPauseStepMs;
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
    ASSERT_TRUE(waitUntil([&] { return receiver.connected() == 1; }));
    EXPECT_LT(timedStopMs(connection), 200);
}

}  // namespace
