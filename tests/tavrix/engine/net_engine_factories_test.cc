/*
 * Tests the connection makers that fillDatagramConnectionMakers puts into an EngineFactories by
 * having an Engine build real connections from them. A null device name leads to a UDP connection,
 * which sends to a loopback socket; a registered device name leads to an AppTransport, whose
 * packets go through echoDevice and come back. echoDevice finds its state through the global
 * pointer echo, which the fixture points at its own EchoDevice for the length of one test. What
 * the connections report back is read from the shared RecordingPacketReceiver.
 */
#include "tavrix/engine/net_engine_factories.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "media/blob_packet.h"
#include "media/buffer_pool.h"
#include "media/referenced_buffer.h"
#include "net/app_transport.h"
#include "net/udp_socket_connection.h"
#include "support/recording_logger.h"
#include "support/recording_packet_receiver.h"
#include "support/wait_until.h"
#include "tavrix/engine/engine.h"

namespace {

// A loopback UDP socket on 127.0.0.1, port 0, with a receive time-out.
struct LoopbackSocket {
    LoopbackSocket() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 from the zeroed address, so the kernel picks a free one. getsockname
        // then writes the chosen port back into address, where port() finds it.
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        // Twenty seconds bound the wait in next(), so a datagram that never comes fails the test
        // instead of hanging it.
        timeval wait{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    ~LoopbackSocket() { close(fd); }
    int32_t port() const { return ntohs(address.sin_port); }
    // An empty string means a time-out, an error or an empty datagram. A datagram of more than 256
    // bytes would come back cut to that length.
    std::string next() {
        char bytes[256];
        const ssize_t n = recv(fd, bytes, sizeof(bytes), 0);
        return n > 0 ? std::string(bytes, static_cast<size_t>(n)) : std::string();
    }
    void sendTo(int32_t port, const std::string &text) {
        sockaddr_in target = address;
        target.sin_port = htons(static_cast<uint16_t>(port));
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&target), sizeof(target));
    }
    int fd;
    sockaddr_in address{};
};

// A host network device that hands every written datagram back to the next
// read: the transport hears what it sent.
struct EchoDevice {
    // Guards queue, operations and deviceIds, which the device function and the test body both
    // use.
    std::mutex mutex;
    std::condition_variable written;
    std::deque<std::string> queue;
    std::vector<int32_t> operations;
    std::vector<uint16_t> deviceIds;
};
// Must point at a live EchoDevice whenever echoDevice can be called, as it is dereferenced without
// a check.
EchoDevice *echo = nullptr;

int32_t echoDevice(uint16_t deviceId, int32_t operation, const char *, uint8_t *buffer, int32_t size,
                   int32_t waitMs, int64_t, int64_t) {
    std::unique_lock<std::mutex> lock(echo->mutex);
    // Reads stay out of the record: their number depends on timing, and the test compares the list
    // of operations exactly.
    if (operation != kAppDeviceRead) {
        echo->operations.push_back(operation);
        echo->deviceIds.push_back(deviceId);
    }
    if (operation == kAppDeviceWrite) {
        echo->queue.emplace_back(reinterpret_cast<const char *>(buffer), static_cast<size_t>(size));
        echo->written.notify_all();
    }
    if (operation != kAppDeviceRead) return 0;
    // The wait gives up the lock, so a write can get in meanwhile. The predicate returns at once
    // if a datagram was queued before this read began.
    echo->written.wait_for(lock, std::chrono::milliseconds(waitMs), [] { return !echo->queue.empty(); });
    if (echo->queue.empty()) return 0;
    const std::string next = echo->queue.front();
    echo->queue.pop_front();
    // The datagram has already left the queue, so one too big for the buffer is dropped whole, not
    // cut.
    if (next.size() > static_cast<size_t>(size)) return 0;
    std::copy(next.begin(), next.end(), buffer);
    return static_cast<int32_t>(next.size());
}

EngineFactories netFactories() {
    EngineFactories factories;
    fillDatagramConnectionMakers(factories);
    return factories;
}

class NetEngineFactoriesTest : public ::testing::Test {
protected:
    NetEngineFactoriesTest() {
        logger.install();
        echo = &device;
    }
    // This body runs before the members are destroyed, so echo is null by the time engine goes. A
    // test must therefore release its device connection itself.
    ~NetEngineFactoriesTest() override { echo = nullptr; }

    RecordingLogger logger;
    EchoDevice device;
    RecordingPacketReceiver receiver;
    // Declared last and so destroyed first, while the receiver, device and logger it may still use
    // exist.
    Engine engine{netFactories()};
};

TEST_F(NetEngineFactoriesTest, FillsOnlyTheDatagramMakers) {
    EngineFactories factories;
    // Only the presence of this maker matters: it must survive the fill, while
    // makeDiscoveryManager, never set, must stay empty.
    factories.makeTimelineManager = [] { return std::unique_ptr<ITimelineManager>(); };
    fillDatagramConnectionMakers(factories);
    EXPECT_TRUE(factories.makeUdpConnection);
    EXPECT_TRUE(factories.makeAppTransport);
    EXPECT_TRUE(factories.releaseDatagramConnection);
    EXPECT_TRUE(factories.makeTimelineManager);
    EXPECT_FALSE(factories.makeDiscoveryManager);
}

TEST_F(NetEngineFactoriesTest, WithoutADeviceNameTheConnectionIsUdpOnLoopback) {
    LoopbackSocket peer;
    IDatagramSocketConnection *connection = engine.createDatagramSocketConnection(nullptr, "uni", 1, &receiver, 5);
    ASSERT_NE(connection, nullptr);
    EXPECT_NE(dynamic_cast<UdpSocketConnection *>(connection), nullptr);
    EXPECT_EQ(connection->name(), "uni");

    connection->setInterfaceName("lo");
    connection->setRxAddress("127.0.0.1");
    connection->setTxAddress("127.0.0.1");
    connection->setTxPort(peer.port());
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(waitUntil([&] { return receiver.connected() == 1; }));

    BufferPool pool;
    ReferencedBuffer *buffer = pool.acquire(reinterpret_cast<const uint8_t *>("to peer"), 7);
    connection->enqueue(buffer);
    buffer->release();
    EXPECT_EQ(peer.next(), "to peer");

    engine.releaseDatagramSocketConnection(connection);
    EXPECT_GE(receiver.disconnected(), 1) << "released connections are stopped first";
}

TEST_F(NetEngineFactoriesTest, ANamedDeviceGivesAnAppTransportOverItsControlFunction) {
    ASSERT_EQ(engine.networkDeviceRegister(R"({"name":"other"})", echoDevice), 1);
    // The second registration gives id 2, so the check of the ids shows that the device was found
    // by name and not taken as the first one. The request below spells the name in lower case, so
    // the lookup must ignore case.
    ASSERT_EQ(engine.networkDeviceRegister(R"({"name":"Radio-Net"})", echoDevice), 2);
    IDatagramSocketConnection *connection = engine.createDatagramSocketConnection("radio-net", "grp", 0, &receiver, 3);
    ASSERT_NE(connection, nullptr);
    EXPECT_NE(dynamic_cast<AppTransport *>(connection), nullptr);
    // The transport keeps the device after it was unregistered.
    engine.networkDeviceUnregister(2);

    ASSERT_TRUE(connection->start());
    BlobPacket *packet = new BlobPacket();  // no pool: its release deletes it
    const uint8_t bytes[] = {'e', 'c', 'h', 'o'};
    packet->setBytes(bytes, sizeof(bytes));
    connection->enqueue(packet);
    // The packet has gone the whole way round: a write puts it in the queue, a later read takes it
    // out, and the receiver gets it.
    ASSERT_TRUE(waitUntil([&] { return receiver.has("echo"); }));

    // Released before the record is read, since the release brings about the stop that ends the
    // expected list.
    engine.releaseDatagramSocketConnection(connection);
    std::lock_guard<std::mutex> lock(device.mutex);
    EXPECT_EQ(device.operations, (std::vector<int32_t>{kAppDeviceStart, kAppDeviceWrite, kAppDeviceStop}));
    EXPECT_EQ(device.deviceIds, (std::vector<uint16_t>{2, 2, 2}));
}

TEST_F(NetEngineFactoriesTest, UnregisteredDeviceGivesNoConnection) {
    // This test's engine has no device registered, and an unknown name gives null instead of
    // falling back to UDP.
    EXPECT_EQ(engine.createDatagramSocketConnection("radio-net", "grp", 0, &receiver, 3), nullptr);
    engine.releaseDatagramSocketConnection(nullptr);
}

} // namespace
