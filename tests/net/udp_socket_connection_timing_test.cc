#include <gtest/gtest.h>

#include <chrono>

#include "net/udp_socket_connection.h"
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
