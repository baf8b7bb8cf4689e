#include "net/udp_socket_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/i_logger.h"
#include "foundation/utils_time.h"
#include "media/blob_packet.h"
#include "media/buffer_pool.h"
#include "media/referenced_buffer.h"
#include "net/udp_event_loop.h"
#include "platform/thread_start.h"
#include "support/held_event_loop.h"
#include "support/log_capture.h"
#include "support/loopback_sockets.h"
#include "support/multicast_socket.h"
#include "support/net_namespace.h"
#include "support/recording_packet_receiver.h"
#include "support/wait_until.h"

namespace {

// The first line of a small file (a /proc value).
std::string firstLineOf(const char *path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// A UDP port that was free a moment ago (multicast listeners need a fixed one).
int32_t freeUdpPort() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(s, reinterpret_cast<sockaddr *>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

std::unique_ptr<UdpSocketConnection> makeMulticast(RecordingPacketReceiver &receiver, const char *group,
                                                   int32_t port, const char *name) {
    auto connection = std::make_unique<UdpSocketConnection>(name, 1, &receiver, 1);
    connection->setInterfaceName("lo");
    connection->setRxAddress(group);
    connection->setRxPort(port);
    connection->setTxAddress(group);
    connection->setTxPort(port);
    return connection;
}

void send(BufferPool &pool, IDatagramSocketConnection &connection, const std::string &text) {
    ReferencedBuffer *buffer = pool.acquire(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    connection.enqueue(buffer);
    buffer->release();
}

TEST(UdpSocketConnectionTest, Ipv4MulticastOnLoopback) {
    const int32_t port = freeUdpPort();
    RecordingPacketReceiver a, b, c;
    BufferPool pool;
    auto connectionA = makeMulticast(a, "239.1.1.1", port, "a");
    auto connectionB = makeMulticast(b, "239.1.1.1", port, "b");
    auto connectionC = makeMulticast(c, "239.1.1.2", port, "c");
    EXPECT_STREQ(connectionA->objectName(), "udp.a");
    ASSERT_TRUE(connectionA->start());
    ASSERT_TRUE(connectionB->start());
    ASSERT_TRUE(connectionC->start());
    ASSERT_TRUE(waitUntil([&] { return a.connected() && b.connected() && c.connected(); }));

    int tos = 0;
    socklen_t tosLength = sizeof(tos);
    ASSERT_EQ(getsockopt(connectionA->txSocket(), IPPROTO_IP, IP_TOS, &tos, &tosLength), 0);
    EXPECT_EQ(tos, 184);

    send(pool, *connectionC, "other group");
    send(pool, *connectionA, "from A");
    ASSERT_TRUE(waitUntil([&] { return b.has("from A"); }));
    send(pool, *connectionB, "from B");
    ASSERT_TRUE(waitUntil([&] { return a.has("from B"); }));

    // A heard B's answer, sent after A's own datagram: its own was dropped, as
    // was the datagram of the other group on the same port.
    EXPECT_FALSE(a.has("from A"));
    EXPECT_FALSE(a.has("other group"));
    EXPECT_FALSE(b.has("other group"));

    RecordingPacketReceiver::Datagram received = b.datagrams().front();
    ASSERT_EQ(received.sender.size(), 128u);
    sockaddr_in sender;
    memcpy(&sender, received.sender.data(), sizeof(sender));
    EXPECT_EQ(sender.sin_family, AF_INET);
    EXPECT_EQ(ntohl(sender.sin_addr.s_addr), INADDR_LOOPBACK);
    sockaddr_in aLocal{};
    socklen_t length = sizeof(aLocal);
    getsockname(connectionA->txSocket(), reinterpret_cast<sockaddr *>(&aLocal), &length);
    EXPECT_EQ(sender.sin_port, aLocal.sin_port);

    connectionA->stop();
    connectionB->stop();
    connectionC->stop();
}

// No fatal line for a setting: one error line says what no start can
// accept, and startFailure() says it again for the owner.
TEST(UdpSocketConnectionTest, HostNameReceiveAddressFailsStart) {
    LogCapture logs;
    RecordingPacketReceiver receiver;
    UdpSocketConnection connection("h", 1, &receiver, 1);
    connection.setInterfaceName("lo");
    connection.setRxAddress("localhost");
    connection.setRxPort(5000);
    EXPECT_FALSE(connection.start());
    EXPECT_TRUE(logs.has(kLogError, "udp.h", "cannot start - the receive address 'localhost' is not an IP address"));
    EXPECT_EQ(connection.startFailure().reason, "the receive address 'localhost' is not an IP address");
    EXPECT_TRUE(connection.startFailure().lasting);
    for (const RecordingLogger::Line &line : logs.lines()) EXPECT_NE(line.level, kLogFatal) << line.text;
    EXPECT_TRUE(connection.isQueueEmpty());
}

// Every setting no start can accept fails the start as lasting, with the
// reason in startFailure() and in one error line, never a fatal one.
TEST(UdpSocketConnectionTest, SettingsNoStartAcceptsAreLastingFailuresThatSayWhy) {
    struct Case {
        const char *name;
        const char *rx;
        const char *tx;
        const char *additional;
        const char *reason;
    };
    const Case cases[] = {
        {"no address at all", "", "", nullptr, "it has neither a receive nor a transmit address"},
        {"only a transmit name", "", "localhost", nullptr,
         "it has no receive address, and the transmit address 'localhost' is not an IP address"},
        {"a target of the other family", "127.0.0.1", "::1", nullptr,
         "the transmit address '::1' is not of the receive address's family"},
        {"a copy to the other family", "127.0.0.1", "", "::1",
         "the additional transmit address '::1' port 9 is not an IP address of the receive address's family"},
        {"a copy to a name", "127.0.0.1", "", "localhost",
         "the additional transmit address 'localhost' port 9 is not an IP address of the receive address's family"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        RecordingPacketReceiver receiver;
        UdpSocketConnection connection("s", 0, &receiver, 1);
        connection.setInterfaceName("lo");
        connection.setRxAddress(c.rx);
        connection.setTxAddress(c.tx);
        connection.setTxPort(9);
        if (c.additional != nullptr) connection.addAdditionalTxAddress(c.additional, 9);
        EXPECT_FALSE(connection.start());
        EXPECT_EQ(connection.startFailure().reason, c.reason);
        EXPECT_TRUE(connection.startFailure().lasting);
        EXPECT_TRUE(logs.has(kLogError, "udp.s", std::string("cannot start - ") + c.reason));
        for (const RecordingLogger::Line &line : logs.lines()) EXPECT_NE(line.level, kLogFatal) << line.text;
        EXPECT_EQ(receiver.connected() + receiver.failed(), 0);
    }
}

// A socket loop that gets no thread (as under a small "ulimit -u") fails the
// start, said as that at error level, never as a wake-up socket nor as a
// fatal fault of the connection; a later start, once threads can be had,
// runs.
TEST(UdpSocketConnectionTest, ALoopWithoutAThreadFailsTheStartNamingTheCause) {
    LogCapture logs;
    RecordingPacketReceiver receiver;
    UdpSocketConnection connection("t", 1, &receiver, 1);
    connection.setInterfaceName("lo");
    connection.setRxAddress("127.0.0.1");
    connection.setRxPort(freeUdpPort());
    refuseThreadStartsNamedForTesting("udpSocketLoop");
    const bool started = connection.start();
    refuseThreadStartsNamedForTesting(nullptr);
    EXPECT_FALSE(started);
    EXPECT_TRUE(logs.has(kLogError, "UdpSocketConnection",
                         std::string("udp.t cannot start - no socket loop can run (") + std::strerror(EAGAIN) + ")"));
    for (const RecordingLogger::Line &line : logs.lines()) {
        EXPECT_NE(line.level, kLogFatal) << line.text;
        EXPECT_EQ(line.text.find("wakeup"), std::string::npos) << line.text;
    }
    ASSERT_TRUE(connection.start());
    EXPECT_TRUE(waitUntil([&] { return receiver.connected() >= 1; }));
    connection.stop();
}

TEST(UdpSocketConnectionTest, AdditionalAddressWithoutPortFailsStart) {
    LogCapture logs;
    RecordingPacketReceiver receiver;
    UdpSocketConnection connection("x", 1, &receiver, 1);
    connection.setInterfaceName("lo");
    connection.setRxAddress("127.0.0.1");
    connection.addAdditionalTxAddress("127.0.0.1", 0);
    EXPECT_FALSE(connection.start());
    EXPECT_TRUE(logs.has(kLogError, "udp.x", "cannot start - the additional transmit address '127.0.0.1' port 0 is "
                                             "incomplete"));
    EXPECT_TRUE(connection.startFailure().lasting);
    for (const RecordingLogger::Line &line : logs.lines()) EXPECT_NE(line.level, kLogFatal) << line.text;
}

TEST(UdpSocketConnectionTest, FullQueueDiscardsTheOldest) {
    LogCapture logs;
    BufferPool pool;
    RecordingPacketReceiver receiver;
    std::vector<ReferencedBuffer *> buffers;
    {
        // No transmit address: no sender runs, so the queue only fills.
        UdpSocketConnection connection("q", 1, &receiver, 1);
        connection.setInterfaceName("lo");
        connection.setRxAddress("127.0.0.1");
        ASSERT_TRUE(connection.start());
        for (int i = 0; i < 1025; ++i) {
            uint8_t byte = static_cast<uint8_t>(i);
            ReferencedBuffer *buffer = pool.acquire(&byte, 1);
            connection.enqueue(buffer);
            buffers.push_back(buffer);
        }
        EXPECT_EQ(connection.queueOverflowCount(), 1u);
        char expected[96];
        snprintf(expected, sizeof(expected), "udp.q {%p} queue overflowing - discarding a packet",
                 static_cast<void *>(&connection));
        EXPECT_TRUE(logs.has(kLogError, "UdpSocketConnection", expected));
        // The oldest item was taken, and now goes unsent.
        EXPECT_EQ(receiver.sendFailures(), 1u);
        EXPECT_EQ(buffers.front()->getRefCount(), 1);  // the oldest went
        EXPECT_EQ(buffers[1]->getRefCount(), 2);
        EXPECT_EQ(buffers.back()->getRefCount(), 2);
        EXPECT_FALSE(connection.isQueueEmpty());
        connection.stop();
    }
    for (ReferencedBuffer *buffer : buffers) {
        EXPECT_EQ(buffer->getRefCount(), 1);
        buffer->release();
    }
}

TEST(UdpSocketConnectionTest, OversizedDatagramIsCountedAndTheNextArrives) {
    RecordingPacketReceiver receiver;
    UdpSocketConnection connection("big", 1, &receiver, 1);
    connection.setInterfaceName("lo");
    connection.setRxAddress("127.0.0.1");
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(waitUntil([&] { return receiver.connected() == 1; }));
    sockaddr_in target{};
    socklen_t length = sizeof(target);
    ASSERT_EQ(getsockname(connection.rxSocket(), reinterpret_cast<sockaddr *>(&target), &length), 0);

    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    std::string big(5000, 'x');
    ASSERT_EQ(sendto(sender, big.data(), big.size(), 0, reinterpret_cast<sockaddr *>(&target), length), 5000);
    ASSERT_EQ(sendto(sender, "small", 5, 0, reinterpret_cast<sockaddr *>(&target), length), 5);
    close(sender);

    ASSERT_TRUE(waitUntil([&] { return receiver.has("small"); }));
    EXPECT_EQ(connection.oversizedDatagramCount(), 1u);
    EXPECT_EQ(receiver.disconnected(), 0);
    EXPECT_EQ(receiver.datagrams().size(), 1u);
    connection.stop();
    EXPECT_GE(receiver.disconnected(), 1);
}

// The receive socket's buffer is what the owner asks for, as the kernel
// counts it (it doubles the setsockopt request, which the connection halves),
// or the system's default when the owner asks for nothing.
TEST(UdpSocketConnectionTest, TheReceiveBufferIsTheSizeTheOwnerAsksFor) {
    const int systemDefault = std::stoi(firstLineOf("/proc/sys/net/core/rmem_default"));
    struct Case {
        int32_t asked;
        int expected;
    };
    for (const Case &c : {Case{0, systemDefault}, Case{10240, 10240}, Case{65536, 65536}}) {
        SCOPED_TRACE(c.asked);
        RecordingPacketReceiver receiver;
        UdpSocketConnection connection("buffer", 1, &receiver, 1);
        connection.setInterfaceName("lo");
        connection.setRxAddress("127.0.0.1");
        connection.setReceiveBufferBytes(c.asked);
        ASSERT_TRUE(connection.start());
        ASSERT_TRUE(waitUntil([&] { return receiver.connected() == 1; }));
        int bytes = 0;
        socklen_t length = sizeof(bytes);
        ASSERT_EQ(getsockopt(connection.rxSocket(), SOL_SOCKET, SO_RCVBUF, &bytes, &length), 0);
        EXPECT_EQ(bytes, c.expected);
        connection.stop();
    }
}

// A datagram that waited in the kernel's buffer past the bound (the loop held
// meanwhile, as a busy core holds it) is dropped as it is read and counted,
// and the receiver told before the read's datagrams are handed over; one
// that came just before the loop went on is handed over, and so is one just
// as old that its receiver does not take for stale (not every datagram goes
// stale with time).
TEST(UdpSocketConnectionTest, ADatagramThatWaitedPastTheBoundIsDroppedUnread) {
    constexpr int32_t kBoundMs = 500;
    RecordingPacketReceiver receiver;
    receiver.keepAfterWait("kept");
    UdpSocketConnection connection("stale", 1, &receiver, 1);
    connection.setInterfaceName("lo");
    connection.setRxAddress("127.0.0.1");
    connection.setMaxReceiveWaitMs(kBoundMs);
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(waitUntil([&] { return receiver.connected() == 1; }));
    sockaddr_in target{};
    socklen_t targetLength = sizeof(target);
    ASSERT_EQ(getsockname(connection.rxSocket(), reinterpret_cast<sockaddr *>(&target), &targetLength), 0);
    ASSERT_TRUE(waitForKernelReceiveStamps());

    UdpEventLoop *loop = UdpEventLoop::acquire();
    ASSERT_NE(loop, nullptr);
    HeldEventLoop held(*loop);
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(sendto(sender, "old", 3, 0, reinterpret_cast<sockaddr *>(&target), targetLength), 3);
    ASSERT_EQ(sendto(sender, "kept", 4, 0, reinterpret_cast<sockaddr *>(&target), targetLength), 4);
    // Only a lower bound matters: the wait cannot shrink while the loop is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(kBoundMs + 200));
    ASSERT_EQ(sendto(sender, "new", 3, 0, reinterpret_cast<sockaddr *>(&target), targetLength), 3);
    close(sender);
    held.release();
    UdpEventLoop::release(loop);

    ASSERT_TRUE(waitUntil([&] { return receiver.has("new"); }));
    EXPECT_FALSE(receiver.has("old"));
    EXPECT_TRUE(receiver.has("kept"));
    EXPECT_EQ(receiver.datagrams().size(), 2u);
    EXPECT_EQ(connection.staleDatagramCount(), 1u);
    EXPECT_EQ(receiver.shedReports(), std::vector<size_t>{0});
    EXPECT_EQ(receiver.disconnected(), 0);
    connection.stop();
}

// Sends `count` empty datagrams and then "after" to address:port over loopback.
void sendEmptiesThenAfter(const char *address, int32_t port, int count) {
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr loopback{htonl(INADDR_LOOPBACK)};
    setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &target.sin_addr);
    for (int i = 0; i < count; ++i) {
        sendto(sender, "", 0, 0, reinterpret_cast<sockaddr *>(&target), sizeof(target));
    }
    sendto(sender, "after", 5, 0, reinterpret_cast<sockaddr *>(&target), sizeof(target));
    close(sender);
}

class UdpEmptyDatagramTest : public ::testing::TestWithParam<const char *> {};

// An empty datagram is a datagram, not a read error: it must not take the
// connection down (a handful a second would keep a group off the air).
TEST_P(UdpEmptyDatagramTest, EmptyDatagramsAreCountedAndReadingGoesOn) {
    const int32_t port = freeUdpPort();
    RecordingPacketReceiver receiver;
    UdpSocketConnection connection("empty", 1, &receiver, 1);
    connection.setInterfaceName("lo");
    connection.setRxAddress(GetParam());
    connection.setRxPort(port);
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(waitUntil([&] { return receiver.connected() == 1; }));

    sendEmptiesThenAfter(GetParam(), port, 5);

    ASSERT_TRUE(waitUntil([&] { return receiver.has("after") || receiver.disconnected() > 0; }));
    EXPECT_EQ(receiver.disconnected(), 0);
    EXPECT_TRUE(receiver.has("after"));
    EXPECT_EQ(receiver.datagrams().size(), 1u);
    EXPECT_EQ(connection.emptyDatagramCount(), 5u);
    EXPECT_EQ(receiver.connected(), 1);
    connection.stop();
}

INSTANTIATE_TEST_SUITE_P(UnicastAndMulticast, UdpEmptyDatagramTest, ::testing::Values("127.0.0.1", "239.1.1.7"));

// A plain loopback receiver with a receive time-out, for what the transport sends.
struct PlainReceiver {
    PlainReceiver() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        timeval wait{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    ~PlainReceiver() { close(fd); }
    std::string next() {
        char bytes[256];
        ssize_t n = recv(fd, bytes, sizeof(bytes), 0);
        return n > 0 ? std::string(bytes, static_cast<size_t>(n)) : std::string();
    }
    int fd;
    int32_t port;
};

// Receives on 127.0.0.1 (a port of its own) and sends to 127.0.0.1:txPort.
std::unique_ptr<UdpSocketConnection> makeUnicast(RecordingPacketReceiver &receiver, const char *name, int32_t txPort) {
    auto connection = std::make_unique<UdpSocketConnection>(name, 1, &receiver, 1);
    connection->setInterfaceName("lo");
    connection->setRxAddress("127.0.0.1");
    connection->setTxAddress("127.0.0.1");
    connection->setTxPort(txPort);
    return connection;
}

TEST(UdpSocketConnectionTest, UnicastSendSkipsThePayloadOffsetAndCopiesToAdditionalAddresses) {
    PlainReceiver main, extra;
    BufferPool pool;
    RecordingPacketReceiver receiver;
    std::unique_ptr<UdpSocketConnection> owned = makeUnicast(receiver, "uni", main.port);
    UdpSocketConnection &connection = *owned;
    connection.setTxPayloadOffset(2);
    connection.addAdditionalTxAddress("127.0.0.1", extra.port);
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(waitUntil([&] { return receiver.connected() == 1; }));
    send(pool, connection, "--payload");
    EXPECT_EQ(main.next(), "payload");
    EXPECT_EQ(extra.next(), "payload");
    EXPECT_TRUE(waitUntil([&] { return connection.isQueueEmpty(); }));
    connection.setTxEnabled(false);
    ReferencedBuffer *refused = pool.acquire(reinterpret_cast<const uint8_t *>("xx"), 2);
    connection.enqueue(refused);
    EXPECT_EQ(refused->getRefCount(), 1);  // not queued, the caller keeps it
    refused->release();
    connection.stop();
}

TEST(UdpSocketConnectionTest, WhileConnectedAnItemIsSentBeforeEnqueueReturns) {
    PlainReceiver peer;
    BufferPool pool;
    RecordingPacketReceiver receiver;
    std::unique_ptr<UdpSocketConnection> owned = makeUnicast(receiver, "direct", peer.port);
    UdpSocketConnection &connection = *owned;
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(waitUntil([&] { return receiver.connected() == 1; }));
    // Loopback delivers within sendto: a datagram sent by the enqueuing
    // thread itself is readable the moment enqueue returns. Items enqueued
    // while the connection comes up go through the queue; once one goes out
    // at once, every later one does, in order.
    char bytes[64];
    auto sentAtOnce = [&](const std::string &text) {
        send(pool, connection, text);
        const bool empty = connection.isQueueEmpty();
        const ssize_t n = recv(peer.fd, bytes, sizeof(bytes), MSG_DONTWAIT);
        return empty && n > 0 && std::string(bytes, static_cast<size_t>(n)) == text;
    };
    int inARow = 0;
    ASSERT_TRUE(waitUntil([&] {
        while (recv(peer.fd, bytes, sizeof(bytes), MSG_DONTWAIT) > 0) {
        }
        inARow = connection.isQueueEmpty() && sentAtOnce("probe") ? inARow + 1 : 0;
        return inARow >= 3;
    }));
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(sentAtOnce("frame " + std::to_string(i))) << i;
    connection.stop();
}

// A pooled packet of that text; without a pool its release deletes it.
IPooledPacket *blobOf(const std::string &text) {
    BlobPacket *packet = new BlobPacket();
    packet->setBytes(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    return packet;
}

// Waits until the socket holds an error (as an ICMP report sets it),
// without taking it.
bool waitForSocketError(int socket) {
    pollfd descriptor{socket, 0, 0};
    return poll(&descriptor, 1, 5000) == 1 && (descriptor.revents & POLLERR) != 0;
}

// Returns once the socket loop has finished what it was doing (an opening
// and the flush of its queue): the next enqueue finds the connection open
// and the transmit lock free.
void settleLoop() {
    UdpEventLoop *loop = UdpEventLoop::acquire();
    ASSERT_NE(loop, nullptr);
    loop->runAndWait([] {});
    UdpEventLoop::release(loop);
}

// Lines of the held-back kind whose text begins with prefix.
size_t linesBeginningWith(LogCapture &logs, const std::string &prefix) {
    size_t count = 0;
    for (const RecordingLogger::Line &line : logs.lines()) count += line.text.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

// The transmit socket is connected to its target, so a port unreachable
// the target's host answers comes back as ECONNREFUSED at the next send: a
// packet refused so is not taken (enqueue answers false, and the owner
// counts it), and the lines it writes are held back to one a window.
TEST(UdpSocketConnectionTest, ASendToAClosedPortIsNotTakenAndWritesOneLineAWindow) {
    LogCapture logs;
    RecordingPacketReceiver receiver;
    const int32_t closedPort = freeUdpPort();
    UdpSocketConnection connection("refused", 0, &receiver, 1);
    connection.setInterfaceName("lo");
    connection.setRxAddress("127.0.0.1");
    connection.setTxAddress("127.0.0.1");
    connection.setTxPort(closedPort);
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(waitUntil([&] { return receiver.connected() == 1; }));
    settleLoop();
    const auto began = std::chrono::steady_clock::now();
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Sent; the closed port's answer then waits in the socket.
        EXPECT_TRUE(connection.enqueue(blobOf("sent")));
        ASSERT_TRUE(waitForSocketError(connection.txSocket()));
        EXPECT_FALSE(connection.enqueue(blobOf("refused")));
    }
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    const std::string line =
        "udp.refused send to 127.0.0.1:" + std::to_string(closedPort) + " failed (" + std::strerror(ECONNREFUSED) + ")";
    EXPECT_TRUE(logs.has(kLogWarning, "UdpSocketConnection", line));
    // One a window (5 s); a loaded machine may have taken longer.
    EXPECT_LE(linesBeginningWith(logs, line), static_cast<size_t>(1 + tookMs / 5000));
    // Refused at enqueue: the answer says it, not the report.
    EXPECT_EQ(receiver.sendFailures(), 0u);
    EXPECT_TRUE(connection.isQueueEmpty());
    connection.stop();
}

// A packet taken into the queue (it came before the connection was up) and
// refused by the socket when its turn comes is reported to the receiver, and
// so are those still queued when the connection stops. 127.255.255.255 is
// lo's broadcast address: without SO_BROADCAST every send to it is refused.
TEST(UdpSocketConnectionTest, QueuedPacketsThatDoNotGoOutAreReported) {
    LogCapture logs;
    RecordingPacketReceiver receiver;
    UdpSocketConnection connection("queued", 0, &receiver, 1);
    connection.setInterfaceName("lo");
    connection.setRxAddress("127.0.0.1");
    connection.setTxAddress("127.255.255.255");
    connection.setTxPort(freeUdpPort());
    UdpEventLoop *loop = UdpEventLoop::acquire();
    ASSERT_NE(loop, nullptr);
    HeldEventLoop held(*loop);
    // The start waits for the held loop; what is enqueued meanwhile is
    // queued for the opening.
    std::future<bool> started = std::async(std::launch::async, [&] { return connection.start(); });
    ASSERT_TRUE(waitUntil([&] { return connection.enqueue(blobOf("first")); }));
    EXPECT_TRUE(connection.enqueue(blobOf("second")));
    EXPECT_TRUE(connection.enqueue(blobOf("third")));
    EXPECT_FALSE(connection.isQueueEmpty());
    held.release();
    UdpEventLoop::release(loop);
    ASSERT_TRUE(started.get());
    // The opening's flush sends the first, which is refused; the rest wait
    // for the next enqueue.
    ASSERT_TRUE(waitUntil([&] { return receiver.sendFailures() == 1; }));
    EXPECT_EQ(receiver.connected(), 1);
    connection.stop();
    EXPECT_EQ(receiver.sendFailures(), 3u);
    EXPECT_EQ(linesBeginningWith(logs, "udp.queued send to 127.255.255.255:"), 1u);
}

// A copy to an additional address that the socket refuses is reported and
// keeps none of the later copies from going; the packet itself was taken.
TEST(UdpSocketConnectionTest, ARefusedCopyIsReportedAndTheNextCopiesStillGo) {
    PlainReceiver main, extra;
    LogCapture logs;
    RecordingPacketReceiver receiver;
    UdpSocketConnection connection("copies", 0, &receiver, 1);
    connection.setInterfaceName("lo");
    connection.setRxAddress("127.0.0.1");
    connection.setTxAddress("127.0.0.1");
    connection.setTxPort(main.port);
    connection.addAdditionalTxAddress("127.255.255.255", extra.port);
    connection.addAdditionalTxAddress("127.0.0.1", extra.port);
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(waitUntil([&] { return receiver.connected() == 1; }));
    settleLoop();
    EXPECT_TRUE(connection.enqueue(blobOf("payload")));
    // Sent by the enqueuing thread, which reports the refused copy at once.
    EXPECT_EQ(receiver.sendFailures(), 1u);
    EXPECT_EQ(main.next(), "payload");
    EXPECT_EQ(extra.next(), "payload");
    EXPECT_TRUE(logs.has(kLogWarning, "UdpSocketConnection",
                         "udp.copies copy to the additional address 127.255.255.255:" + std::to_string(extra.port) +
                             " failed (" + std::strerror(EACCES) + ")"));
    connection.stop();
}

// A connection with a target and no receive address takes the target's
// family and sends.
TEST(UdpSocketConnectionTest, AConnectionThatOnlySendsTakesItsTargetsFamily) {
    PlainReceiver peer;
    RecordingPacketReceiver receiver;
    UdpSocketConnection connection("sender", 0, &receiver, 1);
    connection.setInterfaceName("lo");
    connection.setTxAddress("127.0.0.1");
    connection.setTxPort(peer.port);
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(waitUntil([&] { return receiver.connected() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return connection.isQueueEmpty(); }));
    EXPECT_TRUE(connection.enqueue(blobOf("only sends")));
    EXPECT_EQ(peer.next(), "only sends");
    connection.stop();
}

// An opening that fails tells the receiver why.
TEST(UdpSocketConnectionTest, AFailedOpeningTellsTheReceiverWhy) {
    LogCapture logs;
    RecordingPacketReceiver receiver;
    UdpSocketConnection connection("nic", 0, &receiver, 1);
    connection.setInterfaceName("nosuchnic0");
    connection.setRxAddress("127.0.0.1");
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(waitUntil([&] { return receiver.failed() >= 1; }));
    connection.stop();
    EXPECT_EQ(receiver.failureReasons().front(), "the interface 'nosuchnic0' has no IPv4 address");
}

TEST(UdpSocketConnectionTest, StartTwiceAndStopTwice) {
    RecordingPacketReceiver receiver;
    UdpSocketConnection connection("twice", 1, &receiver, 1);
    connection.setInterfaceName("lo");
    connection.setRxAddress("127.0.0.1");
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(waitUntil([&] { return receiver.connected() == 1; }));
    EXPECT_TRUE(connection.stop());
    EXPECT_TRUE(connection.stop());
    EXPECT_EQ(receiver.connected(), 1);
}

// Receives on 127.0.0.1:rxPort and sends nothing.
std::unique_ptr<UdpSocketConnection> makeUnicastReceiver(RecordingPacketReceiver &receiver, const char *name,
                                                         int32_t rxPort) {
    auto connection = std::make_unique<UdpSocketConnection>(name, 1, &receiver, 1);
    connection->setInterfaceName("lo");
    connection->setRxAddress("127.0.0.1");
    connection->setRxPort(rxPort);
    return connection;
}

uint16_t localPortOf(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// Sends one datagram from a socket of its own to 127.0.0.1:port.
void sendFromOutside(uint16_t port, const std::string &text) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    close(s);
}

TEST(UdpSocketConnectionTest, ATransmitSocketsSourcePortStaysFreeForAReceiveSocket) {
    RecordingPacketReceiver senderReceiver;
    std::unique_ptr<UdpSocketConnection> owned = makeUnicast(senderReceiver, "sender", freeUdpPort());
    UdpSocketConnection &sender = *owned;
    ASSERT_TRUE(sender.start());
    ASSERT_TRUE(waitUntil([&] { return senderReceiver.connected() == 1; }));
    const uint16_t taken = localPortOf(sender.txSocket());
    ASSERT_NE(taken, 0);

    // A group whose receive port is the one the transmit socket drew.
    RecordingPacketReceiver receiver;
    std::unique_ptr<UdpSocketConnection> groupOwned = makeUnicastReceiver(receiver, "group", taken);
    UdpSocketConnection &group = *groupOwned;
    ASSERT_TRUE(group.start());
    ASSERT_TRUE(waitUntil([&] { return receiver.connected() == 1; }));
    EXPECT_EQ(receiver.failed(), 0);
    sendFromOutside(taken, "to the group");
    EXPECT_TRUE(waitUntil([&] { return receiver.has("to the group"); }));
    group.stop();
    sender.stop();
}

TEST(UdpSocketConnectionTest, AReceivePortInUseNamesItsHolder) {
    LogCapture capture;
    // Held by a socket without SO_REUSEADDR, which no other bind may share.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    const uint16_t port = localPortOf(holder);

    RecordingPacketReceiver receiver;
    std::unique_ptr<UdpSocketConnection> groupOwned = makeUnicastReceiver(receiver, "held", port);
    UdpSocketConnection &group = *groupOwned;
    ASSERT_TRUE(group.start());
    ASSERT_TRUE(waitUntil([&] { return receiver.failed() >= 1; }));
    group.stop();
    close(holder);

    const std::string expected = "receive port " + std::to_string(port) + " is in use: 127.0.0.1:" +
                                 std::to_string(port) + " held by this process, descriptor " + std::to_string(holder);
    bool named = false;
    for (const RecordingLogger::Line &line : capture.lines()) {
        if (line.level == kLogError && line.text.find(expected) != std::string::npos) named = true;
    }
    EXPECT_TRUE(named) << expected;
}

// A quiet connection's time-outs decided when the timer is set: the same
// draws, in the same order, as a loop woken at every time-out would make, and
// the same time-out rejoins. Each draw gives a rejoin period of rejoinSecs +
// draw % (rejoinSecs / 2) seconds.
TEST(UdpSocketConnectionTest, QuietTimeOutsAreDecidedWithTheDrawsOfEveryTimeOut) {
    struct Case {
        const char *what;
        int64_t waitStartMs;
        int32_t pollSecs, rejoinSecs;
        std::vector<uint32_t> draws;
        int waits;  // the time-out that rejoins; it uses up the draws before it and its own
    };
    const std::vector<Case> cases = {
        {"the first time-out finds its period of 8 s over", 0, 8, 8, {0, 3}, 1},
        {"7 s is short of 8 s, 14 s is past 11 s", 0, 7, 8, {0, 3, 2}, 2},
        {"9 s is short of 11 s, 18 s is past 8 s", 0, 9, 8, {3, 0}, 2},
        {"the largest draw gives 8 + 3 s", 0, 9, 8, {0xffffffffu, 0xffffffffu}, 2},
        {"a wait begun by a datagram 3 s after the join: 10 s is past 8 s", 3000, 7, 8, {0}, 1},
        {"a wait begun by a datagram 3 s after the join: 10 s is short of 11 s", 3000, 7, 8, {3, 3}, 2},
        {"a period of 5: 5 s is short of 6 s", 0, 5, 5, {1, 1}, 2},
        {"a period of 30: 29 s is short of 44 s, 58 s is not", 0, 29, 30, {14, 14}, 2},
        {"a period of 2 always rejoins at the first time-out", 0, 5, 2, {7}, 1},
    };
    for (const Case &c : cases) {
        size_t drawn = 0;
        const int waits = UdpSocketConnection::quietWaitsUntilRejoin(c.waitStartMs, 0, c.pollSecs, c.rejoinSecs,
                                                                     [&] { return c.draws.at(drawn++); });
        EXPECT_EQ(waits, c.waits) << c.what;
        EXPECT_EQ(drawn, static_cast<size_t>(c.waits)) << c.what;
    }
    EXPECT_EQ(UdpSocketConnection::rejoinDueSecs(8, 0xffffffffu), 11);
    EXPECT_EQ(UdpSocketConnection::rejoinDueSecs(30, 15), 30);
    EXPECT_EQ(UdpSocketConnection::rejoinDueSecs(30, 14), 44);
}

// A datagram begins the poll wait again. A timer planned over two waits (the
// first time-out would find its rejoin not yet due) is moved to a wait from
// the datagram, which may time out before the planned one; a timer planned
// over one wait stays, as it can only be later. A rejoin period of 7 s gives
// waits of 6 to 8 s and periods of 7 to 9 s, so about two connections in
// three plan over two waits.
TEST(UdpSocketConnectionTest, ADatagramBeginsTheQuietWaitAgain) {
    NetNamespace ns;
    ASSERT_TRUE(ns.enter()) << "cannot make a network namespace: " << ns.error();
    constexpr int kConnections = 12;
    const int32_t port = 47021;
    std::vector<std::unique_ptr<RecordingPacketReceiver>> receivers;
    std::vector<std::unique_ptr<UdpSocketConnection>> connections;
    std::vector<std::unique_ptr<MulticastSocket>> talkers;
    for (int i = 0; i < kConnections; ++i) {
        const std::string group = "239.1.6." + std::to_string(i + 1);
        receivers.push_back(std::make_unique<RecordingPacketReceiver>());
        connections.push_back(
            std::make_unique<UdpSocketConnection>(("quiet" + std::to_string(i)).c_str(), 1, receivers.back().get(), 1));
        connections.back()->setInterfaceName("lo");
        connections.back()->setRxAddress(group.c_str());
        connections.back()->setRxPort(port);
        connections.back()->setMulticastRejoinSecs(7);
        talkers.push_back(std::make_unique<MulticastSocket>(group.c_str(), port, false));
    }
    const int64_t startMs = Utils::steadyNowMs();
    for (auto &connection : connections) ASSERT_TRUE(connection->start());
    ASSERT_TRUE(waitUntil([&] {
        for (auto &receiver : receivers) {
            if (receiver->connected() != 1) return false;
        }
        return true;
    }));
    std::vector<int64_t> planned;
    for (auto &connection : connections) planned.push_back(connection->nextTimerMs());

    const int64_t sentMs = Utils::steadyNowMs();
    for (auto &talker : talkers) talker->send({0x80, 0, 0, 1});
    ASSERT_TRUE(waitUntil([&] {
        for (auto &receiver : receivers) {
            if (receiver->datagrams().empty()) return false;
        }
        return true;
    }));
    const int64_t receivedMs = Utils::steadyNowMs();
    int overTwoWaits = 0;
    for (int i = 0; i < kConnections; ++i) {
        const int64_t timer = connections[i]->nextTimerMs();
        // Two waits end 12 s or more after the join, one no later than 8 s.
        if (planned[i] - startMs >= 12000) {
            ++overTwoWaits;
            EXPECT_LT(timer, planned[i]) << i;
            EXPECT_GE(timer, sentMs + 6000) << i;
            EXPECT_LE(timer, receivedMs + 8000 + UdpEventLoop::kCoalesceStepMs) << i;
        } else {
            EXPECT_EQ(timer, planned[i]) << i;
        }
        EXPECT_EQ(connections[i]->periodicRejoinCount(), 0u) << i;
    }
    // All twelve planning over one wait is a chance of about one in 500,000.
    EXPECT_GT(overTwoWaits, 0);
    for (auto &connection : connections) connection->stop();
}

}  // namespace
