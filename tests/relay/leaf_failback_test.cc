// Failback of a relay link (strategy 1) on a manual clock: probes of the
// preferred server while connected to a backup, their doubling schedule,
// the switch once the preferred server answers, and no probes from it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/leaf.h"
#include "support/leaf_recorders.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/relay_stand_in.h"

namespace {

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
        ConfigurationObjects::ZuvanpointCluster cluster = relayCluster({preferredEntry, relayEntry(backupPort)}, 10);
        cluster.connectionStrategy = ConfigurationObjects::ZuvanpointCluster::csFailback;
        link.setCluster(cluster);
        link.start();
        ASSERT_TRUE(events.waitFor("connected", [&](const nlohmann::json &d) { return d["port"] == backupPort; }));
        link.sendRoundtripRequest();
        ASSERT_TRUE(events.waitFor("roundtrip"));
    }

    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    LogCapture capture;
    ManualClock clock;
    LeafEventRecorder events;
    Leaf link{&events, nullptr, "{device}", "node-1", nullptr, &clock};
};

TEST_F(LeafFailbackTest, BackupProbesThePreferredServerOnADoublingScheduleAndSwitchesBack) {
    RelayStandIn preferred(certificates.server);
    RelayStandIn backup(certificates.server);
    preferred.setRefusing(true);
    // Probing starts once a frame came from the relay.
    startOnBackup(relayEntry(preferred.port()), backup.port());
    if (HasFatalFailure()) return;

    const char kNext[] = "failback probe cycle found no reachable higher-priority ZP — next probe in ";
    int64_t waitMs = 5000;
    for (uint64_t next : {10000u, 20000u, 40000u, 80000u, 160000u, 320000u, 600000u, 600000u}) {
        const size_t before = linesContaining(capture, kNext);
        clock.advanceMs(waitMs);
        ASSERT_TRUE(waitUntil([&] { return linesContaining(capture, kNext) == before + 1; })) << next;
        EXPECT_TRUE(logHas(capture, kNext + std::to_string(next) + " ms"));
        waitMs = static_cast<int64_t>(next);
    }
    EXPECT_TRUE(logHas(capture, "failback probe due (TLS path): cluster index 1 — scanning higher-priority cluster "
                                "indices [0 .. 1)"));
    // The backup connection kept working meanwhile.
    link.sendRoundtripRequest();
    EXPECT_TRUE(waitUntil([&] { return events.count("roundtrip") == 2; }));
    EXPECT_EQ(backup.acceptedCount(), 1);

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
    EXPECT_GE(pauses.back().detail.value("msToNextConnectionAttempt", 0), 400);

    // From the most preferred server nothing is probed.
    const size_t due = linesContaining(capture, "failback probe due");
    clock.advanceMs(3600000);
    link.sendRoundtripRequest();
    EXPECT_TRUE(waitUntil([&] { return events.count("roundtrip") == 3; }));
    EXPECT_EQ(linesContaining(capture, "failback probe due"), due);
    link.stop();
}

TEST_F(LeafFailbackTest, WebSocketPreferredServerPassesOnlyOnAValidUpgrade) {
    RelayStandIn preferred(certificates.server);
    RelayStandIn backup(certificates.server);
    preferred.setWebSocket(RelayStandIn::WebSocketAnswer::wrongAccept);
    ConfigurationObjects::Zuvanpoint first = relayEntry(preferred.port());
    first.host.address = "wss://127.0.0.1:" + std::to_string(preferred.port()) + "/ws";
    startOnBackup(first, backup.port());
    if (HasFatalFailure()) return;
    clock.advanceMs(5000);
    ASSERT_TRUE(waitForLog(capture, "failback TLS probe: websocket upgrade invalid for 127.0.0.1:" +
                                        std::to_string(preferred.port()) + " (invalid WebSocket-Accept header"));
    ASSERT_TRUE(waitForLog(capture, "next probe in 10000 ms"));
    preferred.setWebSocket(RelayStandIn::WebSocketAnswer::accept);
    clock.advanceMs(10000);
    ASSERT_TRUE(waitForLog(capture, "failback TLS probe websocket upgrade OK for wss://127.0.0.1:"));
    EXPECT_TRUE(events.waitFor("connected", [&](const nlohmann::json &d) { return d["port"] == preferred.port(); }));
    link.stop();
}

}  // namespace
