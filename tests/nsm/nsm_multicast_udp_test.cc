/*
 * Runs the multicast transport on real sockets inside a network namespace that the fixture enters
 * before each test. Refused starts are checked through the return value, the captured log and the
 * count of open descriptors. For traffic, two transports join one group and port, each with its
 * own recording receiver, and must hear each other but not themselves. Since delivery is
 * asynchronous, a test first waits for a later datagram and only then checks that an earlier one
 * is absent.
 */
#include "nsm/nsm_multicast_udp.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/multicast_socket.h"
#include "support/net_namespace.h"
#include "support/recording_packet_receiver.h"
#include "support/wait_until.h"

namespace {

constexpr int32_t kPort = 45810;
constexpr const char *kGroup = "239.8.1.1";

// The count includes the dot entries and the descriptor opendir() itself holds, so only the
// difference between two calls means anything.
size_t openDescriptorCount() {
    size_t count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) ++count;
    if (dir != nullptr) closedir(dir);
    return count;
}

// The pointer borrows the string's storage, so the string must outlive the send and stay
// unchanged.
const uint8_t *asBytes(const std::string &text) { return reinterpret_cast<const uint8_t *>(text.data()); }

class NsmMulticastUdpTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test opens sockets outside the
    // namespace.
    void SetUp() override { ASSERT_TRUE(ns_.enter()) << ns_.error(); }

    NetNamespace ns_;
    LogCapture log_;
};

TEST_F(NsmMulticastUdpTest, RefusesAddressesThatAreNotMulticast) {
    // These all parse as addresses, but none is multicast: a unicast one, the IPv4 broadcast one
    // and the IPv6 loopback.
    for (const char *address : {"10.1.2.3", "255.255.255.255", "::1"}) {
        RecordingPacketReceiver receiver;
        nsm::NsmMulticastUdp transport;
        EXPECT_FALSE(transport.start("lo", address, kPort, 1, 0, 10, &receiver, 0)) << address;
        EXPECT_FALSE(transport.isRunning());
    }
    EXPECT_TRUE(log_.has(kLogFatal, "nsm.udp", "NsmMulticastUdp::start: nsm requires a multicast address"));
    RecordingPacketReceiver receiver;
    nsm::NsmMulticastUdp transport;
    EXPECT_FALSE(transport.start("lo", "not-an-address", kPort, 1, 0, 10, &receiver, 0));
    EXPECT_TRUE(log_.has(kLogFatal, "nsm.udp", "NsmMulticastUdp::start: invalid ip address family"));
    EXPECT_FALSE(transport.start("lo", kGroup, 0, 1, 0, 10, &receiver, 0));
    EXPECT_FALSE(transport.start("lo", kGroup, kPort, 1, 0, 10, nullptr, 0));
    EXPECT_TRUE(log_.has(kLogError, "nsm.udp", "NsmMulticastUdp::start: invalid arguments"));
}

TEST_F(NsmMulticastUdpTest, UnknownInterfaceFailsAndLeavesNothingOpen) {
    RecordingPacketReceiver receiver;
    nsm::NsmMulticastUdp transport;
    // Counted once the receiver and transport exist, so a difference can only come from start().
    size_t before = openDescriptorCount();
    EXPECT_FALSE(transport.start("nope", kGroup, kPort, 1, 0, 10, &receiver, 0));
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_TRUE(log_.has(kLogError, "nsm.udp", "getFirstIpForNicByName('nope', 2) failed"));
    EXPECT_TRUE(log_.has(kLogFatal, "nsm.udp", "NsmMulticastUdp::start: getFirstIpForNicByName() failed"));
    EXPECT_EQ(receiver.connected(), 0);
}

TEST_F(NsmMulticastUdpTest, OwnEchoDroppedPeerHeardOversizedDropped) {
    RecordingPacketReceiver first;
    RecordingPacketReceiver second;
    nsm::NsmMulticastUdp a;
    nsm::NsmMulticastUdp b;
    ASSERT_TRUE(a.start("lo", kGroup, kPort, 1, 0, 1, &first, 7));
    // The sixth argument is 1 for the first transport and 0 for this one; the log lines below show
    // rejoin times of 5 and 30 seconds, neither value taken literally.
    ASSERT_TRUE(b.start("lo", kGroup, kPort, 1, 0, 0, &second, 8));
    EXPECT_TRUE(a.start("lo", kGroup, kPort, 1, 0, 1, &first, 7));  // already running
    // The repeated start() succeeded without announcing a second connection to the receiver.
    EXPECT_EQ(first.connected(), 1);
    EXPECT_TRUE(log_.has(kLogDebug, "nsm.udp", "libevent multicast RX 239.8.1.1:45810 (rejoin 5s)"));
    EXPECT_TRUE(log_.has(kLogDebug, "nsm.udp", "libevent multicast RX 239.8.1.1:45810 (rejoin 30s)"));

    MulticastSocket outsider(kGroup, kPort, false);
    std::string big(5000, 'x');
    // Sent before the small datagrams, so once those have arrived the big one has had its turn as
    // well.
    outsider.send(std::vector<uint8_t>(big.begin(), big.end()));
    std::string fromA = "from a";
    ASSERT_TRUE(a.send(asBytes(fromA), fromA.size()));
    std::string fromB = "from b";
    ASSERT_TRUE(b.send(asBytes(fromB), fromB.size()));
    ASSERT_TRUE(waitUntil([&] { return first.has(fromB) && second.has(fromA); }));
    // A later datagram from b shows that a has handled everything before it.
    std::string marker = "marker";
    ASSERT_TRUE(b.send(asBytes(marker), marker.size()));
    ASSERT_TRUE(waitUntil([&] { return first.has(marker); }));
    EXPECT_FALSE(first.has(fromA));
    EXPECT_FALSE(first.has(big));
    // No marker is needed here: `second` has already heard fromA, which was sent after the big
    // datagram.
    EXPECT_FALSE(second.has(big));
    for (const RecordingPacketReceiver::Datagram &datagram : first.datagrams()) {
        EXPECT_EQ(datagram.sender.size(), nsm::NsmMulticastUdp::kSourceAddressBytes);
    }

    a.stop();
    // Stopping twice must do no harm, and a stopped transport refuses to send.
    a.stop();
    EXPECT_FALSE(a.send(asBytes(fromA), fromA.size()));
    // This transport is still running, so the refusal comes from the null data.
    EXPECT_FALSE(b.send(nullptr, 3));
}

}  // namespace

namespace {

TEST_F(NsmMulticastUdpTest, Ipv6GroupOnTheInterfaceIndex) {
    // lo does not loop IPv6 multicast back: a veth pair of the test's own
    // namespace does.
    ASSERT_EQ(std::system("ip link add nsmv0 type veth peer name nsmv1 && ip link set nsmv0 up && "
                          "ip link set nsmv1 up && ip -6 addr add fd00::1/64 dev nsmv0 nodad"),
              0);
    RecordingPacketReceiver first;
    RecordingPacketReceiver second;
    nsm::NsmMulticastUdp a;
    nsm::NsmMulticastUdp b;
    ASSERT_TRUE(a.start("nsmv0", "ff15::8:1", kPort, 1, 0, 10, &first, 0));
    ASSERT_TRUE(b.start("nsmv0", "ff15::8:1", kPort, 1, 0, 10, &second, 0));
    std::string fromA = "v6 from a";
    ASSERT_TRUE(a.send(asBytes(fromA), fromA.size()));
    ASSERT_TRUE(waitUntil([&] { return second.has(fromA); }));
    std::string fromB = "v6 from b";
    ASSERT_TRUE(b.send(asBytes(fromB), fromB.size()));
    ASSERT_TRUE(waitUntil([&] { return first.has(fromB); }));
    // The transport's own echo had its chance: fromB was sent only after fromA had gone round to
    // the peer.
    EXPECT_FALSE(first.has(fromA));
}

}  // namespace
