// Failback of a relay link (strategy 1) on a manual clock: probes of the
// preferred server while connected to a backup, their doubling schedule,
// the switch once the preferred server answers, and no probes from it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/leaf.h"
#include "support/leaf_recorders.h"
#include "support/log_capture.h"
#include "support/loopback_sockets.h"
#include "support/manual_clock.h"
#include "support/openssl_server.h"
#include "support/relay_stand_in.h"

namespace {

// A TCP port on 127.0.0.1 that closes every connection at once (a server
// that is down) until it is opened towards another local port; from then on
// it relays each connection's bytes both ways. It lets a test name a server
// in a cluster before the server runs.
class TcpGate {
public:
    // Binds to a free loopback port at construction, so a test can put port() into a cluster while
    // nothing is served yet. If the socket, the address lookup or listen fails, port_ stays 0. The
    // acceptor starts in the body rather than in the initialiser list because mutex_ and pipes_
    // are declared after acceptor_ and must exist before acceptLoop touches them.
    TcpGate() : listener_(openLoopbackSocket(AF_INET, SOCK_STREAM)) {
        sockaddr_storage address{};
        if (listener_ >= 0 && localAddressOf(listener_, address) && listen(listener_, 8) == 0) {
            port_ = ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
        }
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // The order matters. Clearing running_ ends the loops, joining the acceptor means no further
    // pipe can be added, and only then are the pipes joined. The listener is closed last, because
    // the acceptor polls that descriptor until it has been joined.
    ~TcpGate() {
        running_.store(false);
        acceptor_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread &pipe : pipes_) pipe.join();
        if (listener_ >= 0) close(listener_);
    }
    TcpGate(const TcpGate &) = delete;
    TcpGate &operator=(const TcpGate &) = delete;

    uint16_t port() const { return port_; }
    // Takes effect for connections accepted from now on; pipes already running keep the server
    // they were opened to. The target is atomic because the acceptor thread reads it while the
    // test thread sets it.
    void openTo(uint16_t target) { target_.store(target); }

private:
    void acceptLoop() {
        while (running_.load()) {
            pollfd p{listener_, POLLIN, 0};
            // The 50 ms limit lets the loop look at running_ again while no client comes, which
            // bounds how long the destructor waits for this thread.
            if (poll(&p, 1, 50) != 1) continue;
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            // The target is read anew for each client. While it is still 0, connectTo returns -1
            // and the client is closed at once, so a link sees its TCP connection succeed and then
            // end before any TLS answer.
            const int server = connectTo(target_.load());
            if (server < 0) {
                close(client);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            pipes_.emplace_back([this, client, server] { relay(client, server); });
        }
    }
    // Returns a connected descriptor that the caller must close, or -1 when the gate is still shut
    // or the connection fails. A socket that could not connect is closed here, so the failure path
    // leaks nothing.
    static int connectTo(uint16_t port) {
        if (port == 0) return -1;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0) return fd;
        if (fd >= 0) close(fd);
        return -1;
    }
    // Owns both descriptors from here on and closes them when the loop ends, whichever side caused
    // it. One thread serves both directions, so a buffer on the stack is enough.
    void relay(int a, int b) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char bytes[4096];
        bool open = true;
        while (open && running_.load()) {
            // A time-out returns 0 and leads back to the loop condition, which is how an idle pipe
            // notices that the gate is being destroyed.
            if (poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2 && open; ++i) {
                // The test is for a non-zero revents, not for POLLIN, so that a hang-up or an
                // error also reaches read, which then reports the end of the connection.
                if (p[i].revents == 0) continue;
                const ssize_t n = read(p[i].fd, bytes, sizeof(bytes));
                // Index 1 - i is the opposite side: bytes from a (0) go to b (1) and the other way
                // round. End of stream, a read error or a short write stops the pipe, so one side
                // closing takes the other down too.
                open = n > 0 && write(p[1 - i].fd, bytes, static_cast<size_t>(n)) == n;
            }
        }
        close(a);
        close(b);
    }

    const int listener_;
    uint16_t port_ = 0;
    std::atomic<bool> running_{true};
    std::atomic<uint16_t> target_{0};
    std::thread acceptor_;
    // Guards pipes_, which the acceptor thread extends and the destructor walks through.
    std::mutex mutex_;
    std::vector<std::thread> pipes_;
};

// Counts lines rather than testing for presence, so that a test can take a number before an action
// and tell a new line from an identical earlier one.
size_t linesContaining(LogCapture &capture, const std::string &text) {
    size_t count = 0;
    for (const RecordingLogger::Line &line : capture.lines()) {
        if (line.text.find(text) != std::string::npos) ++count;
    }
    return count;
}

class LeafFailbackTest : public ::testing::Test {
protected:
    // A failback link on the manual clock over [preferred, backup], once
    // connected to the backup and past its first received frame.
    void startOnBackup(const ConfigurationObjects::Zuvanpoint &preferredEntry, uint16_t backupPort) {
        // List order is preference: the preferred entry gets cluster index 0 and the backup index
        // 1, the indices that the log lines in these tests name.
        ConfigurationObjects::ZuvanpointCluster cluster = relayCluster({preferredEntry, relayEntry(backupPort)}, 10);
        cluster.connectionStrategy = ConfigurationObjects::ZuvanpointCluster::csFailback;
        link.setCluster(cluster);
        link.start();
        // An ASSERT in a helper leaves just the helper, so callers must check HasFatalFailure()
        // before they go on. The port is compared because a connected event alone would not show
        // which server was reached.
        ASSERT_TRUE(events.waitFor("connected", [&](const nlohmann::json &d) { return d["port"] == backupPort; }));
        link.sendRoundtripRequest();
        ASSERT_TRUE(events.waitFor("roundtrip"));
    }

    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    LogCapture capture;
    ManualClock clock;
    LeafEventRecorder events;
    // Declared last so that it is destroyed first, while the recorder and the clock it points to
    // still exist.
    Leaf link{&events, nullptr, "{device}", "node-1", nullptr, &clock};
};

TEST_F(LeafFailbackTest, BackupProbesThePreferredServerOnADoublingScheduleAndSwitchesBack) {
    RelayStandIn preferred(certificates.server);
    RelayStandIn backup(certificates.server);
    // The server has its port but turns connections away, so the link has to roll over to the
    // backup, and each scheduled probe fails until this is lifted.
    preferred.setRefusing(true);
    // Probing starts once a frame came from the relay.
    startOnBackup(relayEntry(preferred.port()), backup.port());
    if (HasFatalFailure()) return;

    const char kNext[] = "failback probe cycle found no reachable higher-priority ZP — next probe in ";
    // The first probe is due 5000 ms after the link has settled on the backup; each later wait is
    // the one announced by the previous log line.
    int64_t waitMs = 5000;
    // The wait doubles from 10000 up to 320000 ms. The next doubling would give 640000 but is held
    // at 600000, and the repeated last value shows that it stays there.
    for (uint64_t next : {10000u, 20000u, 40000u, 80000u, 160000u, 320000u, 600000u, 600000u}) {
        // Taken before the clock moves, since the link's own thread may write the new line as soon
        // as the probe is due. The 600000 line appears twice, so finding the text alone would not
        // prove that the last round ran.
        const size_t before = linesContaining(capture, kNext);
        clock.advanceMs(waitMs);
        // Waits in real time until the probe cycle has ended and its next wait is set. Moving the
        // manual clock again before that could merge two rounds into one.
        ASSERT_TRUE(waitUntil([&] { return linesContaining(capture, kNext) == before + 1; })) << next;
        EXPECT_TRUE(logHas(capture, kNext + std::to_string(next) + " ms"));
        waitMs = static_cast<int64_t>(next);
    }
    // The range is half open: from index 1 it covers index 0 alone, so the server in use is not
    // probed.
    EXPECT_TRUE(logHas(capture, "failback probe due (TLS path): cluster index 1 — scanning higher-priority cluster "
                                "indices [0 .. 1)"));
    // The backup connection kept working meanwhile.
    link.sendRoundtripRequest();
    EXPECT_TRUE(waitUntil([&] { return events.count("roundtrip") == 2; }));
    // One accepted connection over the whole schedule shows that failed probes did not make the
    // link drop and reopen the backup.
    EXPECT_EQ(backup.acceptedCount(), 1);

    // The server must answer before the clock moves, or the due probe would fail once more. waitMs
    // still holds 600000 from the last round of the loop.
    preferred.setRefusing(false);
    clock.advanceMs(waitMs);
    ASSERT_TRUE(waitForLog(capture, "failback probe reached higher-priority ZP index 0 — reconnecting"));
    ASSERT_TRUE(waitForLog(capture, "failback switching to cluster ZP index 0"));
    ASSERT_TRUE(events.waitFor("connected", [&](const nlohmann::json &d) { return d["port"] == preferred.port(); }));
    EXPECT_EQ(link.currentZuvanpointPort(), preferred.port());
    // The probe's own handshake and the new connection.
    EXPECT_EQ(preferred.acceptedCount(), 2);
    const std::vector<LeafEventRecorder::Event> pauses = events.named("pausing");
    ASSERT_FALSE(pauses.empty());
    // The switch goes through a pause as well, with at least the 400 ms that the jitter adds. The
    // default of 0 makes a missing field fail the check.
    EXPECT_GE(pauses.back().detail.value("msToNextConnectionAttempt", 0), 400);

    // From the most preferred server nothing is probed.
    const size_t due = linesContaining(capture, "failback probe due");
    // An hour is six times the longest wait reached above, so a schedule left running would have
    // come due. The round trip that follows shows the link still at work after the jump, which
    // gives the unchanged count its meaning.
    clock.advanceMs(3600000);
    link.sendRoundtripRequest();
    EXPECT_TRUE(waitUntil([&] { return events.count("roundtrip") == 3; }));
    EXPECT_EQ(linesContaining(capture, "failback probe due"), due);
    link.stop();
}

TEST_F(LeafFailbackTest, TlsProbePassesOnlyWhenTheServerAcceptsTheNodeCertificate) {
    // Under TLS 1.3 the node's handshake with `openssl s_server -Verify 1`
    // completes before the server has checked the node's certificate; one
    // whose CA file does not know the node's CA refuses it only afterwards.
    static const TestCertificate otherCa = TestCertificate::selfSigned(RelayTestCertificates::caOptions("other CA"));
    // The two cases differ in the CA the server is given for checking clients; switches tells
    // whether the link is expected to leave the backup.
    struct Case {
        const char *name;
        const TestCertificate *trustedByServer;
        bool switches;
    };
    for (const Case &c : {Case{"server does not know the node's CA", &otherCa, false},
                          Case{"server trusts the node's CA", &certificates.ca, true}}) {
        // A capture per case keeps the lines of the first case from satisfying or spoiling the
        // searches of the second.
        LogCapture caseCapture;
        ScopedTempDir dir;
        const std::string caFile = dir.file("clients.pem");
        // The file has to be complete before the server below is started with its path.
        ASSERT_TRUE(writeTextFile(caFile, c.trustedByServer->certificatePem()));
        // -Verify makes the server demand a client certificate, and -verify_return_error makes a
        // failed check end the connection; without the latter s_server would report the error and
        // carry on.
        OpenSslServer server(certificates.server, {"-Verify", "1", "-verify_return_error", "-CAfile", caFile});
        ASSERT_TRUE(server.ready()) << server.output();
        RelayStandIn backup(certificates.server);
        // The TLS server is already running at this point, so the shut gate is what makes the
        // preferred entry look down and sends the link to the backup first.
        TcpGate preferred;
        ManualClock caseClock;
        LeafEventRecorder caseEvents;
        Leaf caseLink(&caseEvents, nullptr, "{device}", "node-1", nullptr, &caseClock);
        ConfigurationObjects::ZuvanpointCluster cluster =
            relayCluster({relayEntry(preferred.port()), relayEntry(backup.port())}, 10);
        cluster.connectionStrategy = ConfigurationObjects::ZuvanpointCluster::csFailback;
        caseLink.setCluster(cluster);
        caseLink.start();
        ASSERT_TRUE(caseEvents.waitFor("connected", [&](const nlohmann::json &d) { return d["port"] == backup.port(); }))
            << c.name;
        caseLink.sendRoundtripRequest();
        ASSERT_TRUE(caseEvents.waitFor("roundtrip")) << c.name;

        // The gate opens before the clock reaches the first probe time of 5000 ms, so the very
        // first probe meets the real server.
        preferred.openTo(server.port());
        caseClock.advanceMs(5000);
        if (c.switches) {
            EXPECT_TRUE(waitForLog(caseCapture, "failback probe reached higher-priority ZP index 0")) << c.name;
            // The link knows the server by the gate's port, so that port appears in the event and
            // not the port s_server listens on.
            EXPECT_TRUE(caseEvents.waitFor("connected", [&](const nlohmann::json &d) {
                return d["port"] == preferred.port();
            })) << c.name;
        } else {
            // A finished handshake alone must not count as reachable: the probe has to notice the
            // refusal that comes after it. Otherwise the link would give up a working backup for a
            // server that rejects it.
            EXPECT_TRUE(waitForLog(caseCapture, "failback TLS probe: server refused the node for 127.0.0.1:" +
                                                    std::to_string(preferred.port())))
                << c.name;
            EXPECT_TRUE(waitForLog(caseCapture, "next probe in 10000 ms")) << c.name;
            // Checked after the line about the next probe was seen, when the cycle is over, so a
            // missing line cannot just be a late one.
            EXPECT_FALSE(logHas(caseCapture, "failback probe reached higher-priority ZP")) << c.name;
            EXPECT_EQ(caseLink.currentZuvanpointPort(), backup.port()) << c.name;
        }
        // Prints both sides of the conversation when an EXPECT has failed, since the reason for a
        // refused handshake often shows on the server's side alone.
        if (HasFailure()) {
            for (const RecordingLogger::Line &line : caseCapture.lines()) {
                if (line.tag == "Leaf") std::printf("%s\n", line.text.c_str());
            }
            std::printf("%s\n", server.output().c_str());
        }
        caseLink.stop();
    }
}

TEST_F(LeafFailbackTest, WebSocketPreferredServerPassesOnlyOnAValidUpgrade) {
    RelayStandIn preferred(certificates.server);
    RelayStandIn backup(certificates.server);
    // TLS succeeds but the upgrade answer carries a wrong accept value, so a probe that stopped
    // after the handshake would wrongly pass.
    preferred.setWebSocket(RelayStandIn::WebSocketAnswer::wrongAccept);
    ConfigurationObjects::Zuvanpoint first = relayEntry(preferred.port());
    // The scheme in the address selects WebSocket, and the URL also carries the port and path that
    // the probe must request.
    first.host.address = "wss://127.0.0.1:" + std::to_string(preferred.port()) + "/ws";
    startOnBackup(first, backup.port());
    if (HasFatalFailure()) return;
    clock.advanceMs(5000);
    ASSERT_TRUE(waitForLog(capture, "failback TLS probe: websocket upgrade invalid for 127.0.0.1:" +
                                        std::to_string(preferred.port()) + " (invalid WebSocket-Accept header"));
    // The invalid upgrade counts as a failed cycle, so the wait doubles from 5000 to 10000 ms,
    // which is the amount the clock is moved below.
    ASSERT_TRUE(waitForLog(capture, "next probe in 10000 ms"));
    preferred.setWebSocket(RelayStandIn::WebSocketAnswer::accept);
    clock.advanceMs(10000);
    ASSERT_TRUE(waitForLog(capture, "failback TLS probe websocket upgrade OK for wss://127.0.0.1:"));
    EXPECT_TRUE(events.waitFor("connected", [&](const nlohmann::json &d) { return d["port"] == preferred.port(); }));
    link.stop();
}

}  // namespace
