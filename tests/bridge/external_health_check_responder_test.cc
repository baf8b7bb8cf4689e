/*
 * Runs a real responder on loopback TCP and watches it from both ends. Plain client sockets show
 * EOF or silence, while the sink's counter, connectionCount() and the captured log show what the
 * responder did. Its work goes on beside the test, so results that take time are polled with
 * waitUntil. Most tests listen on port 0 and learn the chosen port from boundPort() after start.
 * Timing checks use wide bounds, so they tell growing pauses from a busy loop without depending on
 * exact delays.
 */
#include "bridge/external_health_check_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/loopback_sockets.h"
#include "support/net_namespace.h"
#include "support/wait_until.h"

namespace {

constexpr const char *kTag = "ExternalHealthCheckResponder";

// The counter is atomic because a test polls it while the responder is running and may be
// reporting a probe.
class CountingSink : public IExternalHealthCheckNotifications {
public:
    void onExternalHealthCheck() override { probes.fetch_add(1); }
    std::atomic<int> probes{0};
};

// Returns a connected descriptor that the caller must close, or -1. The kernel completes a connect
// from the listen backlog, so success does not mean the responder has accepted yet; tests wait on
// the probe or connection count for that.
int connectTo(uint16_t port) {
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

// Bytes read before EOF, or -1 when nothing arrives within the limit.
int readUntilEof(int socket, int limitMs) {
    int total = 0;
    char buffer[64];
    for (;;) {
        pollfd entry{socket, POLLIN, 0};
        // The limit applies to each wait, not to the whole read. Running out of time gives -1 even
        // if bytes came earlier, so -1 means the connection was still open and quiet.
        if (::poll(&entry, 1, limitMs) <= 0) return -1;
        ssize_t got = ::recv(socket, buffer, sizeof(buffer), 0);
        // A receive error, such as a reset, ends the read like an EOF and returns the bytes
        // counted so far.
        if (got <= 0) return total;
        total += static_cast<int>(got);
    }
}

struct Responder {
    // Port 0 lets the system pick a free port, so tests do not collide. The listen address must be
    // set before start().
    Responder(bool closeImmediately, int32_t port = 0) : responder(port, closeImmediately, &sink) {
        responder.setListenAddress(INADDR_LOOPBACK);
    }
    // Returns 0 if no port was bound in time, since the result of the wait is not checked here;
    // callers compare the port with 0 or fail at connect.
    uint16_t startAndWaitForPort() {
        responder.start();
        waitUntil([this] { return responder.boundPort() != 0; });
        return responder.boundPort();
    }
    // Declared before the responder, which is given its address: members are destroyed in reverse
    // order, so the sink outlives the responder.
    CountingSink sink;
    ExternalHealthCheckResponder responder;
};

TEST(ExternalHealthCheckResponder, ImmediateCloseGivesTheClientEofWithoutData) {
    Responder r(true);
    uint16_t port = r.startAndWaitForPort();
    ASSERT_NE(port, 0);
    int client = connectTo(port);
    ASSERT_GE(client, 0);
    EXPECT_EQ(readUntilEof(client, 5000), 0);
    ::close(client);
    // The client can see the EOF before the sink's count is visible here, so the count is polled.
    EXPECT_TRUE(waitUntil([&] { return r.sink.probes.load() == 1; }));
    EXPECT_EQ(r.responder.connectionCount(), 0u);
}

TEST(ExternalHealthCheckResponder, KeptConnectionsStayUntilTheClientClosesThem) {
    Responder r(false);
    uint16_t port = r.startAndWaitForPort();
    ASSERT_NE(port, 0);
    constexpr int kClients = static_cast<int>(ExternalHealthCheckResponder::kMaxKeptConnections);
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        int client = connectTo(port);
        ASSERT_GE(client, 0);
        clients.push_back(client);
        // One at a time: the listener's backlog of 5 would otherwise make
        // the system retry the connects a second later.
        ASSERT_TRUE(waitUntil([&] { return r.sink.probes.load() == i + 1; }));
    }
    // Polled separately from the probe count, as the two need not change at the same instant.
    ASSERT_TRUE(waitUntil([&] { return r.responder.connectionCount() == kClients; }));
    // Data a client sends is read and dropped; the connection stays.
    ASSERT_EQ(::send(clients[0], "ping\n", 5, 0), 5);
    // Here -1 is the good outcome: 300 ms passed with neither an answer nor an EOF.
    EXPECT_EQ(readUntilEof(clients[0], 300), -1);
    EXPECT_EQ(r.responder.connectionCount(), static_cast<size_t>(kClients));

    for (int client : clients) ::close(client);
    const auto closedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return r.responder.connectionCount() == 0; }));
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, std::chrono::seconds(2));
    // Neither the data sent nor the closes count as probes; each connection is counted once.
    EXPECT_EQ(r.sink.probes.load(), kClients);
}

TEST(ExternalHealthCheckResponder, StopClosesKeptConnectionsAndReturnsPromptly) {
    Responder r(false);
    uint16_t port = r.startAndWaitForPort();
    int client = connectTo(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(waitUntil([&] { return r.responder.connectionCount() == 1; }));
    const auto before = std::chrono::steady_clock::now();
    // Called while the client is still connected, so a stop that waited for clients to leave would
    // exceed the two seconds.
    r.responder.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_EQ(readUntilEof(client, 2000), 0);
    ::close(client);
    // The port must read 0 again, or the next startAndWaitForPort() would return the old port
    // without waiting for the new bind.
    EXPECT_EQ(r.responder.boundPort(), 0);
    // Restartable after a stop.
    EXPECT_NE(r.startAndWaitForPort(), 0);
}

TEST(ExternalHealthCheckResponder, EveryTenthProbeIsLogged) {
    LogCapture capture;
    Responder r(true);
    uint16_t port = r.startAndWaitForPort();
    for (int i = 0; i < 20; ++i) {
        int client = connectTo(port);
        ASSERT_GE(client, 0);
        // Waiting for the EOF makes the probes run one after another, so they cannot pile up in
        // the backlog.
        readUntilEof(client, 5000);
        ::close(client);
    }
    ASSERT_TRUE(waitUntil([&] { return r.sink.probes.load() == 20; }));
    int logged = 0;
    for (const auto &line : capture.lines()) {
        if (line.tag == kTag && line.text.find("health checks on port") != std::string::npos) ++logged;
    }
    // Twenty probes give two lines, one for each full ten.
    EXPECT_EQ(logged, 2);
}

TEST(ExternalHealthCheckResponder, PortInUseIsRetriedWithGrowingPauses) {
    // This socket occupies the port, so the responder's bind() to the same number keeps failing
    // until it is closed.
    int holder = openLoopbackSocket(AF_INET, SOCK_STREAM);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    sockaddr_storage address{};
    ASSERT_TRUE(localAddressOf(holder, address));
    const int port = ntohs(reinterpret_cast<sockaddr_in &>(address).sin_port);

    LogCapture capture;
    Responder r(true, port);
    char expected[128];
    // The log line carries the responder's address, so an exact match counts only this object's
    // failures.
    snprintf(expected, sizeof(expected), "{%p} bind() on port %d failed", static_cast<void *>(&r.responder), port);
    auto failures = [&] {
        int count = 0;
        for (const auto &line : capture.lines()) {
            if (line.level == kLogError && line.tag == kTag && line.text == expected) ++count;
        }
        return count;
    };
    const auto started = std::chrono::steady_clock::now();
    r.responder.start();
    // 0, 100, 300, 600 ms: four failures well inside two seconds, never many more.
    ASSERT_TRUE(waitUntil([&] { return failures() >= 4; }, std::chrono::seconds(10)));
    // With attempts at 0, 100, 300 and 600 ms the pauses are 100, 200 and 300 ms. A constant 100
    // ms pause would reach the fourth failure at 300 ms and fail this check; 550 leaves some slack
    // below 600.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(550));
    EXPECT_LT(failures(), 12);

    ::close(holder);
    // No second start() is needed: a later retry finds the port free and binds it.
    EXPECT_TRUE(waitUntil([&] { return r.responder.boundPort() == port; }, std::chrono::seconds(10)));
}

// A flood of kept connections: beyond the cap the newest is closed at once,
// the kept ones stay, and a later probe is still answered.
TEST(ExternalHealthCheckResponder, KeptConnectionsBeyondTheCapAreClosedAtOnce) {
    // Entered before any socket is opened, so the listener and its clients share one namespace.
    NetNamespace ns;
    ASSERT_TRUE(ns.enter()) << ns.error();
    Responder r(false);
    uint16_t port = r.startAndWaitForPort();
    ASSERT_NE(port, 0);
    const size_t cap = ExternalHealthCheckResponder::kMaxKeptConnections;
    constexpr size_t kExtra = 20;
    std::vector<int> clients;
    for (size_t i = 0; i < cap + kExtra; ++i) {
        int client = connectTo(port);
        ASSERT_GE(client, 0);
        clients.push_back(client);
        // Connections beyond the cap are reported to the sink too, so the count goes on to cap +
        // 20 although only cap are kept.
        ASSERT_TRUE(waitUntil([&] { return r.sink.probes.load() == static_cast<int>(i + 1); }));
    }
    EXPECT_EQ(r.responder.connectionCount(), cap);
    for (size_t i = cap; i < clients.size(); ++i) EXPECT_EQ(readUntilEof(clients[i], 5000), 0) << i;
    // The oldest connection is still open, so the cap turned newcomers away rather than evicting
    // kept ones.
    EXPECT_EQ(readUntilEof(clients[0], 200), -1);
    for (int client : clients) ::close(client);
    ASSERT_TRUE(waitUntil([&] { return r.responder.connectionCount() == 0; }));
    int late = connectTo(port);
    ASSERT_GE(late, 0);
    EXPECT_TRUE(waitUntil([&] { return r.responder.connectionCount() == 1; }));
    ::close(late);
}

// A kept connection on which nothing arrives is closed after the idle
// time-out; one that talks stays.
TEST(ExternalHealthCheckResponder, IdleKeptConnectionsAreClosed) {
    Responder r(false);
    // Leaves the cap as it is and shortens the idle limit to 300 ms, before the responder starts.
    r.responder.setKeptConnectionLimits(ExternalHealthCheckResponder::kMaxKeptConnections, 300);
    uint16_t port = r.startAndWaitForPort();
    int idle = connectTo(port);
    int talker = connectTo(port);
    ASSERT_GE(idle, 0);
    ASSERT_GE(talker, 0);
    ASSERT_TRUE(waitUntil([&] { return r.responder.connectionCount() == 2; }));
    // Each poll of the condition also sends a byte, which keeps renewing the talker's idle time
    // while the other connection's runs out. MSG_NOSIGNAL keeps a send on a closed connection from
    // killing the test with SIGPIPE.
    ASSERT_TRUE(waitUntil([&] {
        (void)::send(talker, "x", 1, MSG_NOSIGNAL);
        return r.responder.connectionCount() == 1;
    }));
    EXPECT_EQ(readUntilEof(idle, 5000), 0);
    // The 100 ms wait is shorter than the 300 ms idle limit, so the talker, silent from now on,
    // should not time out during it.
    EXPECT_EQ(readUntilEof(talker, 100), -1);
    ::close(idle);
    ::close(talker);
}

// accept that keeps failing (out of descriptors) is retried with growing
// pauses and logged once, not once per attempt.
class FailingAcceptResponder : public ExternalHealthCheckResponder {
public:
    // The sink may be null here because no accept succeeds, so there is no probe to report.
    FailingAcceptResponder() : ExternalHealthCheckResponder(0, false, nullptr) {
        setListenAddress(INADDR_LOOPBACK);
    }
    // Stops while this class is still whole. Left to the base destructor, the responder could
    // still call acceptConnection after the override and `attempts` were gone.
    ~FailingAcceptResponder() override { stop(); }
    std::atomic<int> attempts{0};

protected:
    // Fails as accept() does when the process has no descriptors left: -1 with errno set.
    int acceptConnection(int) override {
        attempts.fetch_add(1);
        errno = EMFILE;
        return -1;
    }
};

TEST(ExternalHealthCheckResponder, FailingAcceptBacksOffWithOneLine) {
    LogCapture capture;
    FailingAcceptResponder r;
    r.start();
    ASSERT_TRUE(waitUntil([&] { return r.attempts.load() >= 3; }));
    // Gives a loop without pauses time to run far past the limit of 12 attempts checked below.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r.stop();
    EXPECT_LT(r.attempts.load(), 12);
    char expected[128];
    // The line names the configured port, 0, not the one the system chose. The cast yields the
    // base class pointer, whose address is the one logged.
    snprintf(expected, sizeof(expected), "{%p} accept() on port 0 failed",
             static_cast<void *>(static_cast<ExternalHealthCheckResponder *>(&r)));
    int lines = 0;
    for (const auto &line : capture.lines()) {
        // Takes warnings and the levels numbered below them. Each such line must be the expected
        // one, so a different complaint fails the test as well.
        if (line.tag == kTag && line.level <= kLogWarning) {
            EXPECT_EQ(line.text, expected);
            ++lines;
        }
    }
    EXPECT_EQ(lines, 1);
}

}  // namespace
