#include "net/udp_event_loop.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/utils_time.h"
#include "media/buffer_pool.h"
#include "media/referenced_buffer.h"
#include "net/i_packet_receiver.h"
#include "net/udp_socket_connection.h"
#include "support/held_event_loop.h"
#include "support/loopback_sockets.h"
#include "support/net_namespace.h"
#include "support/wait_until.h"

namespace {

// Counts what one connection delivers and notes the delivering threads. The
// buffers come from one pool shared by all, used only by the delivering side.
class CountingReceiver : public IPacketReceiver {
public:
    CountingReceiver(BufferPool &pool, std::mutex &threadsLock, std::set<std::thread::id> &threads)
        : pool_(pool), threadsLock_(threadsLock), threads_(threads) {}

    void onPacketReceiverConnected(uint64_t) override { connected.store(true); }
    void onPacketReceiverConnectFailed(uint64_t, const char *) override {}
    void onPacketReceiverDisconnected(uint64_t) override {}
    void onPacketReceived(uint64_t, ReferencedBuffer *buffer) override {
        buffer->release();
        if (received.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> lock(threadsLock_);
            threads_.insert(std::this_thread::get_id());
        }
    }
    ReferencedBuffer *onPacketReceiverAllocateReferencedBuffer(uint64_t, const unsigned char *bytes,
                                                             size_t length) override {
        return pool_.acquire(bytes, length);
    }

    std::atomic<bool> connected{false};
    std::atomic<uint64_t> received{0};

private:
    BufferPool &pool_;
    std::mutex &threadsLock_;
    std::set<std::thread::id> &threads_;
};

// Loopback UDP ports that were free a moment ago, all different: held
// together while they are drawn (a receive socket sets SO_REUSEADDR, and two
// such sockets bound to port 0 may be given the same one).
std::vector<uint16_t> distinctFreePorts(int count) {
    std::vector<int> held;
    std::vector<uint16_t> ports;
    for (int i = 0; i < count; ++i) {
        held.push_back(openLoopbackSocket(AF_INET, SOCK_DGRAM));
        sockaddr_storage address{};
        localAddressOf(held.back(), address);
        ports.push_back(ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port));
    }
    for (int s : held) close(s);
    return ports;
}

// Two hundred connections, each with a socket of its own, under a flood that
// never lets up and that hits the first one twenty times harder than the
// rest: every one of them keeps receiving, all from one thread.
TEST(UdpEventLoopTest, TwoHundredFloodedConnectionsOnOneLoopAllReceive) {
    constexpr int kConnections = 200;
    constexpr uint64_t kShare = 50;
    BufferPool pool;
    std::mutex threadsLock;
    std::set<std::thread::id> threads;
    std::vector<std::unique_ptr<CountingReceiver>> receivers;
    std::vector<std::unique_ptr<UdpSocketConnection>> connections;
    const std::vector<uint16_t> ports = distinctFreePorts(kConnections);
    for (int i = 0; i < kConnections; ++i) {
        receivers.push_back(std::make_unique<CountingReceiver>(pool, threadsLock, threads));
        auto connection = std::make_unique<UdpSocketConnection>(("flood" + std::to_string(i)).c_str(), 1,
                                                                receivers.back().get(), 1);
        connection->setInterfaceName("lo");
        connection->setRxAddress("127.0.0.1");
        connection->setRxPort(ports[i]);
        ASSERT_TRUE(connection->start());
        connections.push_back(std::move(connection));
    }
    ASSERT_TRUE(waitUntil([&] {
        for (auto &receiver : receivers)
            if (!receiver->connected.load()) return false;
        return true;
    }));
    std::vector<sockaddr_in> targets(kConnections);
    for (int i = 0; i < kConnections; ++i) {
        targets[i].sin_family = AF_INET;
        targets[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        targets[i].sin_port = htons(ports[i]);
    }

    std::atomic<bool> flooding{true};
    std::thread flooder([&] {
        const int out = socket(AF_INET, SOCK_DGRAM, 0);
        const char bytes[160] = {'f'};
        while (flooding.load()) {
            for (int i = 0; i < kConnections; ++i) {
                const int copies = i == 0 ? 20 : 1;
                for (int n = 0; n < copies; ++n) {
                    (void)sendto(out, bytes, sizeof(bytes), MSG_DONTWAIT,
                                 reinterpret_cast<const sockaddr *>(&targets[i]), sizeof(targets[i]));
                }
            }
        }
        close(out);
    });
    const bool allGotTheirShare = waitUntil(
        [&] {
            for (auto &receiver : receivers)
                if (receiver->received.load() < kShare) return false;
            return true;
        },
        std::chrono::seconds(60));
    flooding = false;
    flooder.join();
    EXPECT_TRUE(allGotTheirShare);
    int starved = 0;
    for (auto &receiver : receivers)
        if (receiver->received.load() < kShare) ++starved;
    EXPECT_EQ(starved, 0);
    // The heavily flooded one was served too, and no more than its readiness
    // allowed the others to wait for.
    EXPECT_GE(receivers[0]->received.load(), kShare);
    for (auto &connection : connections) connection->stop();
    std::lock_guard<std::mutex> lock(threadsLock);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace

namespace {

// Between datagrams a connection costs no wake-up: a connected unicast one
// has no timer at all, a multicast one only for its rejoin, never before the
// rejoin time can have come.
TEST(UdpEventLoopTest, ConnectedConnectionsWakeOnlyForTheirRejoin) {
    BufferPool pool;
    std::mutex threadsLock;
    std::set<std::thread::id> threads;
    CountingReceiver unicastReceiver(pool, threadsLock, threads), multicastReceiver(pool, threadsLock, threads);
    UdpSocketConnection unicast("quiet", 1, &unicastReceiver, 1);
    unicast.setInterfaceName("lo");
    unicast.setRxAddress("127.0.0.1");
    UdpSocketConnection multicast("rejoin", 1, &multicastReceiver, 1);
    multicast.setInterfaceName("lo");
    multicast.setRxAddress("239.1.2.3");
    multicast.setRxPort(distinctFreePorts(1).front());
    multicast.setMulticastRejoinSecs(40);
    const int64_t startedMs = Utils::steadyNowMs();
    ASSERT_TRUE(unicast.start());
    ASSERT_TRUE(multicast.start());
    ASSERT_TRUE(waitUntil([&] { return unicastReceiver.connected.load() && multicastReceiver.connected.load(); }));
    EXPECT_EQ(unicast.nextTimerMs(), -1);
    EXPECT_GE(multicast.nextTimerMs(), startedMs + 40 * 1000);
    unicast.stop();
    multicast.stop();
    EXPECT_EQ(unicast.nextTimerMs(), -1);
}

// Sets (add) or removes an IPv4 address of an alias of "lo" in the calling
// thread's namespace.
bool setLoopbackAlias(const char *alias, const char *address, bool add) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", alias);
    auto *in = reinterpret_cast<sockaddr_in *>(&request.ifr_addr);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, address, &in->sin_addr);
    bool ok = ioctl(s, SIOCSIFADDR, &request) == 0;
    if (ok && !add) {
        ioctl(s, SIOCGIFFLAGS, &request);
        request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
        ok = ioctl(s, SIOCSIFFLAGS, &request) == 0;
    }
    close(s);
    return ok;
}

// A change of the receive interface's addresses (or links) makes a connected
// multicast connection join its group again at once, not at its next rejoin,
// and it goes on receiving; a unicast connection, or a multicast one on
// another interface, is left alone.
TEST(UdpEventLoopTest, AMulticastConnectionRejoinsWhenItsInterfaceChanges) {
    NetNamespace ns;
    ASSERT_TRUE(ns.enter()) << "cannot make a network namespace: " << ns.error();
    BufferPool pool;
    std::mutex threadsLock;
    std::set<std::thread::id> threads;
    CountingReceiver multicastReceiver(pool, threadsLock, threads), unicastReceiver(pool, threadsLock, threads);
    const uint16_t port = distinctFreePorts(1).front();
    UdpSocketConnection multicast("watch", 1, &multicastReceiver, 1);
    multicast.setInterfaceName("lo");
    multicast.setRxAddress("239.1.2.4");
    multicast.setRxPort(port);
    multicast.setMulticastRejoinSecs(3600);
    UdpSocketConnection unicast("plain", 1, &unicastReceiver, 1);
    unicast.setInterfaceName("lo");
    unicast.setRxAddress("127.0.0.1");
    ASSERT_TRUE(multicast.start());
    ASSERT_TRUE(unicast.start());
    ASSERT_TRUE(waitUntil([&] { return multicastReceiver.connected.load() && unicastReceiver.connected.load(); }));
    EXPECT_EQ(multicast.interfaceRejoinCount(), 0u);

    ASSERT_TRUE(setLoopbackAlias("lo:7", "10.77.0.1", true));
    ASSERT_TRUE(waitUntil([&] { return multicast.interfaceRejoinCount() >= 1; }));
    EXPECT_EQ(unicast.interfaceRejoinCount(), 0u);
    // The rejoin itself raises no change: the count settles.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t settled = multicast.interfaceRejoinCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(multicast.interfaceRejoinCount(), settled);

    // Still a member: a datagram to the group arrives.
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(port);
    inet_pton(AF_INET, "239.1.2.4", &group.sin_addr);
    in_addr loopback{};
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback));
    ASSERT_TRUE(waitUntil([&] {
        const char bytes[] = "after the change";
        sendto(sender, bytes, sizeof(bytes), 0, reinterpret_cast<sockaddr *>(&group), sizeof(group));
        return multicastReceiver.received.load() > 0;
    }));
    close(sender);

    EXPECT_TRUE(setLoopbackAlias("lo:7", "10.77.0.1", false));
    multicast.stop();
    unicast.stop();
}

// Notes when its timer fired.
class TimedClient : public UdpEventLoop::IClient {
public:
    void onLoopReady(int, uint32_t) override {}
    void onLoopTimer() override { firedMs.store(Utils::steadyNowMs()); }
    std::atomic<int64_t> firedMs{-1};
};

// Far timers due close together are moved on to one moment, so they share a
// wake-up; none fires before it was due, and a near one is not moved.
TEST(UdpEventLoopTest, FarTimersShareAWakeUpAndNeverFireEarly) {
    UdpEventLoop *loop = UdpEventLoop::acquire();
    ASSERT_NE(loop, nullptr);
    const int64_t step = UdpEventLoop::kCoalesceStepMs;
    TimedClient first, second, near;
    int64_t firstDue = 0, secondDue = 0, nearDue = 0;
    int64_t firstSet = 0, secondSet = 0, nearSet = 0;
    loop->runAndWait([&] {
        const int64_t now = Utils::steadyNowMs();
        // Both inside one step, past a boundary.
        const int64_t boundary = (now + UdpEventLoop::kCoalesceFromMs + step) / step * step;
        firstDue = boundary + 1;
        secondDue = boundary + step - 1;
        nearDue = now + 200;
        loop->setTimer(&first, firstDue);
        loop->setTimer(&second, secondDue);
        loop->setTimer(&near, nearDue);
        firstSet = loop->timerOf(&first);
        secondSet = loop->timerOf(&second);
        nearSet = loop->timerOf(&near);
    });
    EXPECT_EQ(firstSet, secondSet);
    EXPECT_GE(firstSet, secondDue);
    EXPECT_LT(firstSet - firstDue, step);
    EXPECT_EQ(nearSet, nearDue);
    EXPECT_TRUE(waitUntil([&] { return first.firedMs.load() >= 0 && second.firedMs.load() >= 0 && near.firedMs.load() >= 0; }));
    EXPECT_GE(first.firedMs.load(), firstDue);
    EXPECT_GE(second.firedMs.load(), secondDue);
    EXPECT_GE(near.firedMs.load(), nearDue);
    loop->runAndWait([&] {
        loop->cancelTimer(&first);
        loop->cancelTimer(&second);
        loop->cancelTimer(&near);
    });
    UdpEventLoop::release(loop);
}

}  // namespace

namespace {

// A pass yields once it has handed on a batch: when a read filled its whole
// batch, and also when the pass as a whole handed on kYieldAfterDatagrams or
// more though no read filled its batch (sockets whose small buffers never
// hold a read's worth, so that a load over many of them still lets the
// engine's queue work through each batch on a shared core). A smaller pass
// goes on without a yield.
TEST(UdpEventLoopTest, APassYieldsOnceItHandedOnABatch) {
    struct Case {
        int connections;
        int datagramsEach;
        bool yields;
    };
    const Case cases[] = {
        {20, 8, false},
        {UdpEventLoop::kYieldAfterDatagrams / 8 + 8, 8, true},
        {1, UdpSocketConnection::kReadsPerWake + 4, true},
    };
    BufferPool pool;
    std::mutex threadsLock;
    std::set<std::thread::id> threads;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.connections) + " x " + std::to_string(c.datagramsEach));
        std::vector<std::unique_ptr<CountingReceiver>> receivers;
        std::vector<std::unique_ptr<UdpSocketConnection>> connections;
        const std::vector<uint16_t> ports = distinctFreePorts(c.connections);
        for (int i = 0; i < c.connections; ++i) {
            receivers.push_back(std::make_unique<CountingReceiver>(pool, threadsLock, threads));
            connections.push_back(std::make_unique<UdpSocketConnection>(("batch" + std::to_string(i)).c_str(), 1,
                                                                        receivers.back().get(), 1));
            connections.back()->setInterfaceName("lo");
            connections.back()->setRxAddress("127.0.0.1");
            connections.back()->setRxPort(ports[size_t(i)]);
            ASSERT_TRUE(connections.back()->start());
        }
        ASSERT_TRUE(waitUntil([&] {
            for (auto &receiver : receivers)
                if (!receiver->connected.load()) return false;
            return true;
        }));

        // Everything waits in the sockets while the loop is held, so that
        // one pass finds it all.
        UdpEventLoop *loop = UdpEventLoop::acquire();
        ASSERT_NE(loop, nullptr);
        HeldEventLoop held(*loop);
        const int out = socket(AF_INET, SOCK_DGRAM, 0);
        const char bytes[160] = {'b'};
        for (int i = 0; i < c.connections; ++i) {
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            target.sin_port = htons(ports[size_t(i)]);
            for (int n = 0; n < c.datagramsEach; ++n) {
                ASSERT_EQ(sendto(out, bytes, sizeof(bytes), 0, reinterpret_cast<const sockaddr *>(&target),
                                 sizeof(target)),
                          static_cast<ssize_t>(sizeof(bytes)));
            }
        }
        close(out);
        const uint64_t yieldsBefore = loop->yieldCount();
        held.release();
        const uint64_t expected = static_cast<uint64_t>(c.connections) * static_cast<uint64_t>(c.datagramsEach);
        EXPECT_TRUE(waitUntil([&] {
            uint64_t received = 0;
            for (auto &receiver : receivers) received += receiver->received.load();
            return received == expected;
        }));
        EXPECT_EQ(loop->yieldCount() > yieldsBefore, c.yields);
        UdpEventLoop::release(loop);
        for (auto &connection : connections) connection->stop();
    }
}

}  // namespace

namespace {

// Counts timer calls; the first one sends a datagram to the loop's watched
// socket.
class BatchedTimerClient : public UdpEventLoop::IClient {
public:
    BatchedTimerClient(std::atomic<int> &calls, const std::function<void()> &onFirst)
        : calls_(calls), onFirst_(onFirst) {}
    void onLoopReady(int, uint32_t) override {}
    void onLoopTimer() override {
        if (calls_.fetch_add(1) == 0) onFirst_();
    }

private:
    std::atomic<int> &calls_;
    const std::function<void()> &onFirst_;
};

// Reads its socket and notes how many timer calls had come before.
class ReadingClient : public UdpEventLoop::IClient {
public:
    ReadingClient(int fd, std::atomic<int> &calls) : fd_(fd), calls_(calls) {}
    void onLoopReady(int, uint32_t) override {
        char bytes[64];
        while (recv(fd_, bytes, sizeof(bytes), MSG_DONTWAIT) > 0) callsBeforeRead.store(calls_.load());
    }
    void onLoopTimer() override {}
    std::atomic<int> callsBeforeRead{-1};

private:
    int fd_;
    std::atomic<int> &calls_;
};

// Thousands of timers due at once (quiet connections' rejoins on one grid
// step) run a bounded number per pass, and a datagram that arrives meanwhile
// is read after at most one pass's worth of them, not after them all.
TEST(UdpEventLoopTest, ABatchOfDueTimersRunsABoundedNumberPerPass) {
    constexpr int kTimers = 2000;
    UdpEventLoop *loop = UdpEventLoop::acquire();
    ASSERT_NE(loop, nullptr);
    const int socket = openLoopbackSocket(AF_INET, SOCK_DGRAM);
    ASSERT_GE(socket, 0);
    sockaddr_storage address{};
    ASSERT_TRUE(localAddressOf(socket, address));
    std::atomic<int> calls{0};
    const std::function<void()> sendOne = [&] {
        const int out = ::socket(AF_INET, SOCK_DGRAM, 0);
        (void)sendto(out, "x", 1, 0, reinterpret_cast<const sockaddr *>(&address), sizeof(sockaddr_in));
        close(out);
    };
    ReadingClient reader(socket, calls);
    std::vector<std::unique_ptr<BatchedTimerClient>> clients;
    for (int i = 0; i < kTimers; ++i) clients.push_back(std::make_unique<BatchedTimerClient>(calls, sendOne));
    loop->runAndWait([&] {
        ASSERT_NE(loop->watch(socket, EPOLLIN, &reader), 0u);
        const int64_t now = Utils::steadyNowMs();
        for (auto &client : clients) loop->setTimer(client.get(), now);
    });
    ASSERT_TRUE(waitUntil([&] { return calls.load() == kTimers && reader.callsBeforeRead.load() >= 0; }));
    EXPECT_LE(reader.callsBeforeRead.load(), UdpEventLoop::kMaxTimersPerPass);
    EXPECT_GE(reader.callsBeforeRead.load(), 1);
    loop->runAndWait([&] { loop->unwatch(socket); });
    close(socket);
    UdpEventLoop::release(loop);
}

}  // namespace
