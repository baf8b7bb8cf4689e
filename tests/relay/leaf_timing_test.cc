// Relay-link bounds that depend on elapsed time: connect and handshake
// time-outs, how fast a stop returns, and a full-duplex run with the guard
// that aborts when two threads enter one TLS session.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "media/referenced_buffer.h"
#include "relay/leaf.h"
#include "support/leaf_recorders.h"
#include "support/log_capture.h"
#include "support/relay_stand_in.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(LeafTimingTest, ServerWithoutTlsTimesTheHandshakeOutAndStopCutsItShort) {
    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    LogCapture capture;
    RelayStandIn silent(certificates.server, true);
    {
        LeafEventRecorder events;
        Leaf link(&events, nullptr, "d", "n");
        link.setCluster(relayCluster({relayEntry(silent.port(), 2)}));
        link.start();
        ASSERT_TRUE(events.waitForReason("disconnected", 7));
        // The link writes the elapsed time straight after this prefix, so std::stol can start
        // there and stop at the first non-digit: a tail of "2003 ms" would give 2003, which meets
        // the two-second limit set in the entry.
        const std::string prefix = "SSL_connect() timeout for tcp://127.0.0.1:" + std::to_string(silent.port()) + " after ";
        const std::string line = logLineContaining(capture, prefix);
        ASSERT_FALSE(line.empty());
        EXPECT_GE(std::stol(line.substr(line.find(prefix) + prefix.size())), 2000);
        link.stop();
    }
    {
        LeafEventRecorder events;
        Leaf link(&events, nullptr, "d", "n");
        // With a limit of 30 the handshake cannot time out during the test, so a stop that returns
        // within a second must have interrupted it.
        link.setCluster(relayCluster({relayEntry(silent.port(), 30)}));
        link.start();
        ASSERT_TRUE(events.waitFor("connecting"));
        ASSERT_TRUE(waitUntil([&] { return silent.acceptedCount() >= 2; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto start = Clock::now();
        link.stop();
        EXPECT_LT(msSince(start), 1000);
    }
}

TEST(LeafTimingTest, ListenerThatNeverAcceptsTimesTheConnectOut) {
    LogCapture capture;
    // A listener whose backlog is full: further connects get no answer.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind picks a free one and getsockname writes it back into this
    // structure for the fillers and the link.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because a connect that finds the queue full would otherwise hang the test
        // itself. The results are ignored: the fillers merely have to occupy the backlog, and they
        // stay open until the link has stopped.
        const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        fillers.push_back(filler);
    }
    const uint16_t port = ntohs(address.sin_port);
    LeafEventRecorder events;
    Leaf link(&events, nullptr, "d", "n");
    link.setCluster(relayCluster({relayEntry(port, 1)}));
    const auto start = Clock::now();
    link.start();
    ASSERT_TRUE(events.waitForReason("disconnected", 5));
    EXPECT_LT(msSince(start), 2500);
    EXPECT_FALSE(logLineContaining(capture, "connection timeout to tcp://127.0.0.1:" + std::to_string(port) + " - abandoning")
                     .empty());
    link.stop();
    for (int filler : fillers) close(filler);
    close(listener);
}

TEST(LeafTimingTest, StopDuringAPauseReportsStoppingAndJoinsQuickly) {
    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    RelayStandIn relay(certificates.server);
    ConfigurationObjects::Zuvanpoint entry = relayEntry(relay.port());
    entry.protocol = ConfigurationObjects::Zuvanpoint::zppQuic;
    LeafEventRecorder events;
    Leaf link(&events, nullptr, "d", "n");
    link.setCluster(relayCluster({entry}));
    link.start();
    ASSERT_TRUE(events.waitForReason("pausing", 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto start = Clock::now();
    link.stop();
    EXPECT_LT(msSince(start), 500);
    // One millisecond is no real wait: the event must already be recorded when stop returns.
    EXPECT_TRUE(events.waitForReason("disconnected", 3, std::chrono::milliseconds(1)));
}

TEST(LeafTimingTest, AfterTheServerClosesHelloAndRegistrationsComeAgainWithinThreeSeconds) {
    RelayStandIn relay(RelayTestCertificates::get().server);
    StreamRecorder first;
    StreamRecorder second;
    LeafEventRecorder events;
    Leaf link(&events, nullptr, "d", "n");
    link.setCluster(relayCluster({relayEntry(relay.port())}));
    link.registerStream(&first, "m", "s1", "", 0, "", 0, false, 0);
    link.registerStream(&second, "m", "s2", "", 0, "", 0, false, 0);
    link.start();
    ASSERT_TRUE(waitUntil([&] { return first.connectedCount() == 1 && second.connectedCount() == 1; }));
    // Forgets the first connection's frames, so that the one op 19 and two op 1 frames counted
    // below come from the new connection.
    relay.clearFrames();
    const auto start = Clock::now();
    relay.closeAll();
    ASSERT_TRUE(waitUntil([&] { return relay.framesWithOp(19).size() == 1 && relay.framesWithOp(1).size() == 2; }));
    EXPECT_LT(msSince(start), 3000);
    link.stop();
}

TEST(LeafTimingTest, FullDuplexNeverEntersOneSessionFromTwoThreadsAndStopReturnsEveryBuffer) {
    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    // Set before the link exists and cleared after it is destroyed, so the whole life of its
    // session is guarded.
    Leaf::setSslEntryGuard(true);
    RelayStandIn relay(certificates.server);
    relay.setEcho(true);
    StreamRecorder stream;
    LeafEventRecorder events;
    BufferPool pool;
    {
        Leaf link(&events, nullptr, "d", "n");
        link.setCluster(relayCluster({relayEntry(relay.port())}));
        const uint16_t token = link.registerStream(&stream, "m", "s", "", 0, "", 0, false, 0);
        link.start();
        ASSERT_TRUE(waitUntil([&] { return stream.connectedCount() == 1; }));
        std::vector<uint8_t> media(172, 0x5A);
        const auto start = Clock::now();
        uint64_t sent = 0;
        while (msSince(start) < 5000) {
            // Keep a bounded number in flight so that the run measures the
            // link, not an ever-growing queue.
            if (sent - stream.dataCount() > 256) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            ReferencedBuffer *buffer = pool.acquire(media.data(), media.size());
            link.sendStreamBlob(token, buffer, false);
            // Drops the test's own reference; the pool is declared outside the block so that it
            // outlives any reference the link still holds.
            buffer->release();
            ++sent;
        }
        EXPECT_GT(stream.dataCount(), 1000u);
        link.stop();
        // Read after stop, since messages still queued in a running link would count as active.
        EXPECT_NE(link.messagePool().statsText().find("ACT:0"), std::string::npos) << link.messagePool().statsText();
    }
    Leaf::setSslEntryGuard(false);
}

}  // namespace
