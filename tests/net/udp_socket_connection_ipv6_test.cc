/*
 * Checks IPv6 multicast between two connections, one on each end of a veth pair. The test body
 * starts a worker thread, waits for it and turns the text it returns into a pass, a skip or a
 * failure. In the worker, each connection reports to its own recording receiver, and the checks
 * read those receivers.
 */
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "foundation/network_utils.h"
#include "media/buffer_pool.h"
#include "media/referenced_buffer.h"
#include "net/udp_socket_connection.h"
#include "shared/crypto_random.h"
#include "support/recording_packet_receiver.h"
#include "support/wait_until.h"

namespace {

void sendText(BufferPool &pool, IDatagramSocketConnection &connection, const std::string &text) {
    // The caller's reference ends with release(); a packet still queued lives on through the
    // connection's own.
    ReferencedBuffer *buffer = pool.acquire(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    connection.enqueue(buffer);
    buffer->release();
}

// Runs in a thread of its own that has moved into a fresh network namespace
// (the namespace belongs to the thread; sockets and threads it creates stay in
// it). Returns an empty text on success, "skip: ..." or the failure.
std::string runInNamespace() {
    if (geteuid() != 0) {
        return "skip: creating a network namespace needs root";
    }
    if (unshare(CLONE_NEWNET) != 0) {
        return "skip: unshare(CLONE_NEWNET) refused";
    }
    // No duplicate address detection: link-local addresses are usable at once.
    std::ofstream("/proc/sys/net/ipv6/conf/default/accept_dad") << "0";
    // The shell inherits this thread's namespace, so the links are created there and not in the
    // host's.
    if (system("ip link set lo up && ip link add zvt0 type veth peer name zvt1 && ip link set zvt0 up && "
               "ip link set zvt1 up") != 0) {
        return "skip: cannot create a veth pair (iproute2 missing?)";
    }
    std::string address;
    // The kernel assigns link-local addresses some time after the links come up, hence the wait.
    if (!waitUntil([&] {
            return Utils::getNetworkInterfaceAddress("zvt0", AF_INET6, address) &&
                   Utils::getNetworkInterfaceAddress("zvt1", AF_INET6, address);
        })) {
        return "veth pair got no IPv6 addresses";
    }
    // Both ends share one port from 20000 to 39999: a draw of 45001 gives 25001.
    const int32_t port = 20000 + static_cast<int32_t>(Crypto::random32() % 20000);
    // Declared before the connections, so an early return destroys the connections first.
    RecordingPacketReceiver a, b;
    BufferPool pool;
    auto make = [&](RecordingPacketReceiver &receiver, const char *nic) {
        auto connection = std::make_unique<UdpSocketConnection>(nic, 1, &receiver, 1);
        connection->setInterfaceName(nic);
        connection->setRxAddress("ff15::1234");
        connection->setRxPort(port);
        connection->setTxAddress("ff15::1234");
        connection->setTxPort(port);
        return connection;
    };
    auto connectionA = make(a, "zvt0");
    auto connectionB = make(b, "zvt1");
    if (!connectionA->start() || !connectionB->start()) return "start failed";
    if (!waitUntil([&] { return a.connected() && b.connected(); })) return "not connected";
    sendText(pool, *connectionA, "v6 from A");
    if (!waitUntil([&] { return b.has("v6 from A"); })) return "B did not hear A";
    sendText(pool, *connectionB, "v6 from B");
    if (!waitUntil([&] { return a.has("v6 from B"); })) return "A did not hear B";
    std::string result;
    // B's answer was sent after A's datagram, so A is checked once it has had time to hear itself.
    // A later failing check overwrites the text of an earlier one.
    if (a.has("v6 from A")) result = "A heard its own datagram";
    if (b.has("v6 from B")) result = "B heard its own datagram";
    if (b.datagrams().front().sender.size() != 128) result = "no sender address";
    connectionA->stop();
    connectionB->stop();
    return result;
}

TEST(UdpSocketConnectionIpv6Test, MulticastOverVethPairInOwnNamespace) {
    std::string result;
    std::thread worker([&] { result = runInNamespace(); });
    worker.join();
    // rfind from position 0 matches only a prefix, and substr(6) drops the six characters of
    // "skip: ".
    if (result.rfind("skip: ", 0) == 0) {
        GTEST_SKIP() << "IPv6 multicast over a veth pair not tested: " << result.substr(6);
    }
    EXPECT_EQ(result, "");
}

}  // namespace
