// Several daemons share the shipped bridge A-B, bound to resource R in
// domain d1: exactly one of them runs it, and it moves when the owner dies,
// leaves, or a stronger daemon joins. All daemons live in one network
// namespace of the test's own, fed and heard by the RTP tone tools.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/net_namespace.h"
#include "support/rtp_tone_receiver.h"
#include "support/rtp_tone_sender.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using ShippedBridging::kGroupARx;
using ShippedBridging::kGroupARxPort;
using ShippedBridging::kGroupBTx;
using ShippedBridging::kGroupBTxPort;
// The election group of the test's daemons.
const char *const kElectionGroup = "239.8.7.1";
constexpr int32_t kElectionPort = 45871;

// What one daemon's report says about R and the bridge.
struct View {
    std::string localState;  // empty without a report
    std::string owner;
    bool bridgeRunning = false;  // bridge-ab present in state 1
    bool bridgePresent = false;
    uint64_t errorsRx = 0;
};

View viewOf(const Json &report) {
    View view;
    // The process writer leaves the bridge server's part out of a report
    // when the server's queue is busy at that moment: such a report says
    // nothing about the election.
    if (!report.is_object() || !report.contains("nsm") || !report["nsm"].is_object()) return view;
    const Json &nodes = report["nsm"].value("nodes", Json::array());
    if (!nodes.empty()) {
        view.errorsRx = nodes[0]["traffic"].value("errorsRx", uint64_t(0));
        for (const Json &resource : nodes[0].value("resources", Json::array())) {
            if (resource.value("id", "") != "R") continue;
            view.localState = resource.value("localState", "");
            view.owner = resource.value("owner", "");
        }
    }
    view.bridgePresent = reportEntry(report, "bridges", "bridge-ab").is_object();
    view.bridgeRunning = reportState(report, "bridges", "bridge-ab") == 1;
    return view;
}

class NsmDaemonsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ns_.enter()) << "cannot make a network namespace for the multicast test: " << ns_.error();
    }
    void TearDown() override {
        if (!HasFailure()) return;
        for (size_t i = 0; i < daemons_.size(); ++i) {
            std::string log = daemons_[i]->log();
            if (log.size() > 8000) log = log.substr(log.size() - 8000);
            std::printf("---- daemon %zu log (tail) ----\n%s\n---- report ----\n%s\n", i, log.c_str(),
                        daemons_[i]->report().dump().c_str());
        }
    }

    // The shipped document with bridge-ab bound to R (and its loss grace).
    std::string bridgingFile(uint64_t lossGraceMs) {
        Json doc = Json::parse(DaemonProcess::readFile(std::string(TAVRIX_SOURCE_DIR) + "/config/bridging.json"));
        doc["bridges"][0]["nsmResource"] = {{"id", "R"}, {"domainId", "d1"}};
        if (lossGraceMs != 0) doc["bridges"][0]["lossGraceMs"] = lossGraceMs;
        const std::string path = dir_.file("bridging.json");
        std::ofstream(path, std::ios::trunc) << doc.dump(2);
        return path;
    }

    // Daemon "d<index>" with its own state folder; its node n1 at priority.
    DaemonProcess &startDaemon(const std::string &bridging, int32_t priority, const Json &nodeExtra = Json::object()) {
        const std::string name = "d" + std::to_string(daemons_.size());
        const std::string state = dir_.file(name);
        auto daemon = std::make_unique<DaemonProcess>(TAVRIX_DAEMON, TAVRIX_SOURCE_DIR, state, bridging);
        Json node = {{"id", "n1"},
                     {"domainId", "d1"},
                     {"defaultPriority", priority},
                     {"multicastInterfaceName", "lo"},
                     {"stateMachine", {{"networking", {{"address", kElectionGroup}, {"port", kElectionPort}}}}}};
        node.merge_patch(nodeExtra);
        EXPECT_TRUE(daemon->configure({{"id", name}, {"nsm", {{"nodes", Json::array({node})}}}}));
        EXPECT_TRUE(daemon->start());
        daemons_.push_back(std::move(daemon));
        return *daemons_.back();
    }
    View view(size_t index) { return viewOf(daemons_[index]->report()); }

    // Index of the one daemon (among those listed) that owns R and runs the
    // bridge while every other listed one names it as owner and runs none.
    int settledOwner(const std::vector<size_t> &among) {
        int owner = -1;
        std::vector<View> views;
        for (size_t index : among) {
            views.push_back(view(index));
            if (views.back().localState == "active" && views.back().bridgeRunning) {
                if (owner >= 0) return -1;
                owner = static_cast<int>(index);
            }
        }
        if (owner < 0) return -1;
        const std::string ownerId = "d" + std::to_string(owner);
        for (size_t i = 0; i < among.size(); ++i) {
            if (static_cast<int>(among[i]) == owner) continue;
            if (views[i].owner != ownerId || views[i].bridgePresent) return -1;
        }
        return owner;
    }
    int waitForOwner(const std::vector<size_t> &among, std::chrono::milliseconds limit) {
        int owner = -1;
        waitUntil([&] { return (owner = settledOwner(among)) >= 0; }, limit);
        return owner;
    }

    // Streams that came out of group B while a tone went into group A.
    std::vector<RtpStreamReport> toneThroughBridge(uint32_t ssrc, std::chrono::milliseconds limit) {
        RtpToneReceiver receiver;
        std::string error;
        EXPECT_TRUE(receiver.open(kGroupBTx, kGroupBTxPort, error)) << error;
        receiver.start();
        RtpToneSenderOptions options;
        options.groupAddress = kGroupARx;
        options.port = kGroupARxPort;
        options.ssrc = ssrc;
        RtpToneSender sender(options);
        EXPECT_TRUE(sender.open(error)) << error;
        sender.start(static_cast<int>(limit.count() / 20));
        const bool heard = waitUntil([&] { return receiver.streamCount() > 0; }, limit);
        sender.stop();
        std::this_thread::sleep_for(500ms);
        receiver.stop();
        return heard ? receiver.streams() : std::vector<RtpStreamReport>();
    }

    NetNamespace ns_;
    ScopedTempDir dir_;
    std::vector<std::unique_ptr<DaemonProcess>> daemons_;
};

TEST_F(NsmDaemonsEndToEnd, OneOwnerRunsTheBridgeAndOwnershipFollowsDeathAndPriority) {
    const std::string bridging = bridgingFile(0);
    startDaemon(bridging, 0);
    startDaemon(bridging, 0);
    const int first = waitForOwner({0, 1}, 20s);
    ASSERT_GE(first, 0) << "no single owner within 20 s";
    const size_t other = first == 0 ? 1 : 0;

    std::vector<RtpStreamReport> streams = toneThroughBridge(0x70A1E101u, 5s);
    ASSERT_EQ(streams.size(), 1u) << "the tone must leave B under exactly one SSRC";

    // The owner dies without a word: the other one takes R and the bridge.
    const Clock::time_point killed = Clock::now();
    ASSERT_TRUE(daemons_[first]->signal(SIGKILL));
    daemons_[first]->waitExit(5s);
    ASSERT_TRUE(waitUntil([&] { return view(other).localState == "active"; }, 12s)) << "no take-over within 12 s";
    streams = toneThroughBridge(0x70A1E102u, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  killed + 16s - Clock::now()));
    ASSERT_EQ(streams.size(), 1u) << "B did not carry the tone again within 16 s";

    // A stronger daemon joins: it takes R and the bridge, the former owner lets go.
    const Clock::time_point joined = Clock::now();
    startDaemon(bridging, 5);
    const int strongest = waitForOwner({other, 2}, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       joined + 15s - Clock::now()));
    EXPECT_EQ(strongest, 2) << "the priority-5 daemon did not take over within 15 s";
    for (size_t index : {other, size_t(2)}) {
        ASSERT_TRUE(daemons_[index]->signal(SIGTERM));
        EXPECT_EQ(daemons_[index]->waitExit(10s), std::optional<int>(0));
    }
}

TEST_F(NsmDaemonsEndToEnd, LossGraceThenDepartureAndBadInput) {
    const std::string bridging = bridgingFile(5000);
    struct stat before {};
    ASSERT_EQ(stat(bridging.c_str(), &before), 0);
    // d0's node report goes to a folder that does not exist: warnings only.
    startDaemon(bridging, 0,
                {{"statusReport", {{"enabled", true}, {"intervalSecs", 1}, {"fileName", dir_.file("none/n.json")}}}});
    ASSERT_EQ(waitForOwner({0}, 20s), 0);

    // Garbage on the election port changes no owner and counts as an error.
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kElectionPort);
        inet_pton(AF_INET, kElectionGroup, &to.sin_addr);
        const char garbage[] = "\x01\x02not an election message";
        for (int i = 0; i < 3; ++i) sendto(fd, garbage, sizeof(garbage), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        close(fd);
    }
    ASSERT_TRUE(waitUntil([&] { return view(0).errorsRx >= 3; }, 5s)) << "garbage not counted";
    EXPECT_TRUE(waitUntil([&] { return view(0).localState == "active"; }, 5s));
    EXPECT_NE(daemons_[0]->log().find("status report: cannot open"), std::string::npos);

    // A stronger daemon takes R; d0 keeps its bridge for the grace, then drops it.
    startDaemon(bridging, 5);
    const std::string leaving = "resource \"R\" state ACTIVE -> ";
    ASSERT_TRUE(waitUntil([&] { return daemons_[0]->log().find(leaving) != std::string::npos; }, 15s));
    const Clock::time_point lost = Clock::now();
    Clock::time_point lastSeen = lost;
    ASSERT_TRUE(waitUntil(
        [&] {
            const View v = view(0);
            if (v.localState.empty()) return false;  // report being rewritten
            if (v.bridgePresent) lastSeen = Clock::now();
            return !v.bridgePresent;
        },
        15s));
    const auto keptMs = std::chrono::duration_cast<std::chrono::milliseconds>(lastSeen - lost).count();
    const auto goneMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lost).count();
    // The report is rewritten once a second: a bridge seen 4 s after the loss ran at least that long.
    EXPECT_GE(keptMs, 4000) << "bridge dropped before the 5 s grace";
    EXPECT_LE(goneMs, 5000 + 2000 + 1000) << "bridge outlived the grace by more than 2 s";
    EXPECT_EQ(waitForOwner({0, 1}, 10s), 1);
    struct stat after {};
    ASSERT_EQ(stat(bridging.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtime, before.st_mtime) << "the bridging file was touched";

    // The owner leaves in order: its departure hands R over at once.
    const Clock::time_point terminated = Clock::now();
    ASSERT_TRUE(daemons_[1]->signal(SIGTERM));
    ASSERT_TRUE(waitUntil([&] { return view(0).localState == "active"; }, 7s)) << "no hand-over within 7 s";
    std::printf("hand-over after departure: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - terminated).count()));
    EXPECT_EQ(daemons_[1]->waitExit(10s), std::optional<int>(0));
    ASSERT_TRUE(daemons_[0]->signal(SIGTERM));
    EXPECT_EQ(daemons_[0]->waitExit(10s), std::optional<int>(0));
}

}  // namespace
