// A relay whose certificate the daemon accepts floods the daemon's relay link
// with frames it cannot use (unknown ops, answers that are not JSON, media
// for streams it does not have) at the pace the link reads them, for 30 s,
// at the daemon's default log level. The daemon stays up and its log grows
// by a bounded amount: every such line is held back after its first within
// each throttle window. Inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/leaf_recorders.h"
#include "support/net_namespace.h"
#include "support/relay_stand_in.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kFloodTime = 30s;
// Frames sent at most, whatever the pace: the flood is bounded in count too.
constexpr uint64_t kMaxFrames = 20000000;
// What 30 s of flood may add to the log: a few lines per kind and window,
// and the daemon's own periodic lines. An unthrottled link writes this
// much within its first thousand frames.
constexpr size_t kMaxLogGrowthBytes = 64 * 1024;

std::string bridgingDocument(uint16_t relayPort) {
    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    Json relayEntry = {{"host", {{"address", "127.0.0.1"}, {"port", relayPort}}},
                       {"protocol", 0},
                       {"caCertificates", {certificates.ca.certificatePem()}},
                       {"connectionTimeoutSecs", 2}};
    Json document = {
        {"bridges", {{{"id", "bridge-1"}, {"groups", {"group-m", "group-r"}}}}},
        {"groups",
         {{{"id", "group-m"},
           {"type", 1},
           {"interfaceName", "lo"},
           {"rx", {{"address", "239.19.5.1"}, {"port", 21011}}},
           {"tx", {{"address", "239.19.5.2"}, {"port", 21012}}},
           {"txAudio", Json::object()}},
          {{"id", "group-r"}, {"type", 1}, {"zuvanpoints", {relayEntry}}, {"txAudio", Json::object()}}}}};
    return document.dump(2);
}

size_t countLines(const std::string &log, const std::string &text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

// The sum of N over the "(N more held back)" endings of lines holding text.
uint64_t heldBack(const std::string &log, const std::string &text) {
    uint64_t total = 0;
    size_t at = 0;
    while ((at = log.find(text, at)) != std::string::npos) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t open = line.rfind(" (");
        if (open != std::string::npos && line.find(" more held back)", open) != std::string::npos) {
            total += std::stoull(line.substr(open + 2));
        }
        at += text.size();
    }
    return total;
}

class RelayFloodDaemon : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ns_.enter()) << "cannot make a network namespace: " << ns_.error(); }

    NetNamespace ns_;
};

TEST_F(RelayFloodDaemon, DaemonOutlivesARelayFloodingUnusableFramesWithItsLogBounded) {
    RelayStandIn relay(RelayTestCertificates::get().server);
    ScopedTempDir state;
    const std::string file = state.file("bridging.json");
    ASSERT_TRUE(writeTextFile(file, bridgingDocument(relay.port())));
    DaemonProcess daemon(TAVRIX_DAEMON, TAVRIX_SOURCE_DIR, state.path(), file);
    ASSERT_TRUE(daemon.start());
    // The link is up once the relay group's stream registration arrived.
    ASSERT_TRUE(waitUntil([&] { return !relay.framesWithOp(1).empty(); }, 60s)) << daemon.log();
    std::this_thread::sleep_for(1s);
    const size_t logBefore = daemon.log().size();

    std::vector<uint8_t> chunk;
    const std::vector<std::vector<uint8_t>> kinds = {
        RelayStandIn::pack(1, 77, 0, {}),                   // unknown op
        RelayStandIn::pack(2, 0, "not json"),               // registration answer that is not JSON
        RelayStandIn::pack(1, 9, 0, {0x01, 0x23, 0x55}),    // media for a stream the link does not have
        RelayStandIn::pack(11, 0, "{"),                     // round-trip answer that is not JSON
    };
    constexpr uint64_t kFramesPerChunk = 400;
    for (uint64_t i = 0; i < kFramesPerChunk; ++i) {
        const std::vector<uint8_t> &frame = kinds[i % kinds.size()];
        chunk.insert(chunk.end(), frame.begin(), frame.end());
    }
    uint64_t sent = 0;
    const auto floodStart = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - floodStart < kFloodTime && sent < kMaxFrames) {
        relay.sendRaw(chunk);
        sent += kFramesPerChunk;
        if (sent % (kFramesPerChunk * 256) == 0 && daemon.waitExit(0ms).has_value()) break;
    }
    std::this_thread::sleep_for(2s);

    ASSERT_FALSE(daemon.waitExit(0ms).has_value()) << "the daemon ended during the flood";
    const std::string log = daemon.log();
    const size_t growth = log.size() - logBefore;
    std::printf("%llu frames sent in %.1f s; the log grew by %zu bytes\n", static_cast<unsigned long long>(sent),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count(), growth);
    EXPECT_LT(growth, kMaxLogGrowthBytes);
    // At most one line per kind and 5 s window (and one at the start).
    const size_t windows = static_cast<size_t>(kFloodTime / 5s) + 3;
    for (const char *line : {"unsupported op 77", "handleIncoming_registerStream_Response - cannot parse payload",
                             "stream 291 not found", "handleIncoming_roundtrip_Response - cannot parse payload"}) {
        const size_t count = countLines(log, line);
        EXPECT_GE(count, 1u) << line;
        EXPECT_LE(count, windows) << line;
    }
    // The flood did reach the link's dispatcher, far beyond what was written.
    EXPECT_GE(heldBack(log, "unsupported op 77"), 1000u) << "the flood never reached the link";

    // The link is still the one it was, and the daemon stops in order.
    EXPECT_EQ(relay.acceptedCount(), 1);
    ASSERT_TRUE(daemon.signal(SIGTERM));
    const std::optional<int> exitCode = daemon.waitExit(10s);
    ASSERT_TRUE(exitCode.has_value()) << "daemon still running 10 s after SIGTERM";
    EXPECT_EQ(*exitCode, 0);
    const std::string finalLog = daemon.log();
    EXPECT_EQ(finalLog.find("ERROR: AddressSanitizer"), std::string::npos);
    EXPECT_EQ(finalLog.find("runtime error:"), std::string::npos);
}

}  // namespace
