// The daemon as a user runs it: scripts/run-daemon.sh on the shipped
// configuration, inside a network namespace of the test's own, fed and heard
// by the RTP tone tools.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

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
#include "support/wait_until.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Base for every sender SSRC in these tests: the tone test uses it as is and then plus 1 for the
// second talker, and the reload test uses base + 0x100 + i, so concurrent talkers never share one.
constexpr uint32_t kSenderSsrc = 0x70A1E001u;
constexpr int64_t kMs = 1000000;

using ShippedBridging::kGroupARx;
using ShippedBridging::kGroupARxPort;
using ShippedBridging::kGroupBTx;
using ShippedBridging::kGroupBTxPort;

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/tavrix-e2e-XXXXXX";
        const char *made = mkdtemp(pattern);
        // A failed mkdtemp leaves the path empty. SetUp then refuses to run the test, and the
        // destructor has nothing to remove.
        path_ = made != nullptr ? made : "";
    }
    ~TempDir() {
        // Just the presence of the variable counts: setting it to any value, even an empty one,
        // keeps the directory for inspection.
        if (!path_.empty() && getenv("TAVRIX_KEEP_E2E_STATE") == nullptr) {
            std::string command = "rm -rf '" + path_ + "'";
            if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
        }
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Plain substring search over the whole log, so an ordinary log line containing "runtime error:"
// counts as a report too.
bool sanitizerReported(const std::string &log) {
    return log.find("ERROR: AddressSanitizer") != std::string::npos ||
           log.find("ERROR: LeakSanitizer") != std::string::npos || log.find("runtime error:") != std::string::npos;
}

class DaemonEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Sockets and child processes belong to the network namespace they are created in, so this
        // comes before any daemon, receiver or sender exists.
        ASSERT_TRUE(ns_.enter()) << "cannot make a network namespace for the multicast test: " << ns_.error();
        ASSERT_FALSE(state_.path().empty());
    }

    void TearDown() override {
        // googletest runs TearDown even after a fatal failure in SetUp, when no daemon has been
        // created yet, hence the null check.
        if (daemon_ != nullptr && HasFailure()) {
            std::string log = daemon_->log();
            // Limit in bytes, counted from the end: a log of 50000 bytes is printed from offset
            // 30000, which may fall in the middle of a line.
            const size_t keep = 20000;
            if (log.size() > keep) log = log.substr(log.size() - keep);
            std::printf("---- daemon log (tail) ----\n%s\n---- report ----\n%s\n", log.c_str(),
                        daemon_->report().dump().c_str());
        }
    }

    void startDaemon(const std::string &bridgingFile = "") {
        daemon_ = std::make_unique<DaemonProcess>(TAVRIX_DAEMON, TAVRIX_SOURCE_DIR, state_.path(), bridgingFile);
        // A fatal assertion leaves just this helper, not the calling test. The test continues to
        // its ASSERT on waitForRunning, which is what ends it if the daemon is not up.
        ASSERT_TRUE(daemon_->start());
    }

    // Waits until the report lists every id with state 1.
    bool waitForRunning(const std::vector<std::string> &groups, const std::vector<std::string> &bridges,
                        std::chrono::milliseconds limit = 60s) {
        return waitUntil(
            [&] {
                // One report is fetched per poll and all ids are checked against it, so the groups
                // and bridges must be in state 1 in the same snapshot, not merely at some time
                // each.
                Json report = daemon_->report();
                for (const std::string &id : groups) {
                    if (reportState(report, "groups", id) != 1) return false;
                }
                for (const std::string &id : bridges) {
                    if (reportState(report, "bridges", id) != 1) return false;
                }
                return true;
            },
            limit);
    }

    static std::unique_ptr<RtpToneReceiver> listen(const std::string &address, uint16_t port) {
        auto receiver = std::make_unique<RtpToneReceiver>();
        std::string error;
        // ASSERT macros need a void function, so a failed open is recorded as a non-fatal failure
        // and the caller still gets a non-null receiver.
        EXPECT_TRUE(receiver->open(address, port, error)) << error;
        receiver->start();
        return receiver;
    }

    // The sender is returned opened but silent. The caller decides when it talks and for how many
    // frames by calling start().
    static std::unique_ptr<RtpToneSender> talker(const std::string &address, uint16_t port, uint32_t ssrc) {
        RtpToneSenderOptions options;
        options.groupAddress = address;
        options.port = port;
        options.ssrc = ssrc;
        auto sender = std::make_unique<RtpToneSender>(options);
        std::string error;
        EXPECT_TRUE(sender->open(error)) << error;
        return sender;
    }

    // Members are destroyed in reverse order: the daemon object goes first, then its state
    // directory, then the namespace. Reordering these fields would remove the directory while the
    // daemon object still exists.
    NetNamespace ns_;
    TempDir state_;
    std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(DaemonEndToEnd, ToneIntoGroupAComesOutOfGroupBThenStopsCleanly) {
    startDaemon();
    ASSERT_TRUE(waitForRunning({"group-a", "group-b"}, {"bridge-ab"})) << "groups never reached state 1";

    // The receiver listens before the talker starts, so the first bridged packet and its arrival
    // time are not missed.
    std::unique_ptr<RtpToneReceiver> receiver = listen(kGroupBTx, kGroupBTxPort);
    std::unique_ptr<RtpToneSender> sender = talker(kGroupARx, kGroupARxPort, kSenderSsrc);
    // Taken before start(), so the measured delay includes the sender's own startup and cannot
    // come out too short.
    const int64_t firstSentNs = monotonicNowNs();
    sender->start(250); // 5 s of 20 ms frames

    // The bridged stream: Opus (the default codec) under the bridge's own SSRC.
    ASSERT_TRUE(waitUntil([&] { return receiver->streamCount() > 0; }, 10s)) << "nothing came out of group B";
    std::vector<RtpStreamReport> early = receiver->streams();
    // Exactly one SSRC is expected, and the fatal check also protects the early[0] accesses below.
    ASSERT_EQ(early.size(), 1u);
    EXPECT_LE(early[0].firstArrivalNs - firstSentNs, 2000 * kMs) << "first bridged packet too late";
    EXPECT_NE(early[0].ssrc, kSenderSsrc);
    EXPECT_EQ(early[0].payloadType, 118);

    sender->join();
    const int64_t lastSentNs = monotonicNowNs();
    // firstEndArrivalNs is used below, so at least one end frame must have been seen before the
    // receiver is stopped.
    ASSERT_TRUE(waitUntil(
        [&] {
            std::vector<RtpStreamReport> s = receiver->streams();
            return !s.empty() && s[0].endFrames > 0;
        },
        10s))
        << "group B sent no end frames";
    receiver->stop();
    // Fetched again after stop() to get the final figures. The reference below points into this
    // vector, which therefore has to live as long as it is used.
    std::vector<RtpStreamReport> streams = receiver->streams();
    ASSERT_EQ(streams.size(), 1u);
    const RtpStreamReport &stream = streams[0];
    EXPECT_LE(stream.firstEndArrivalNs - lastSentNs, 2000 * kMs) << "end frames too late";
    EXPECT_EQ(stream.undecodable, 0u);

    // Tone checks after the first 500 ms of received audio.
    const size_t skip = 4000;
    ASSERT_GT(stream.audio.size(), skip + 8000) << "less than 1.5 s of audio came out";
    const int16_t *tone = stream.audio.data() + skip;
    const size_t toneCount = stream.audio.size() - skip;
    const double frequency = peakFrequencyHz(tone, toneCount);
    const double level = levelDbfs(tone, toneCount);
    std::printf("bridged: first packet after %.0f ms, end frame %.0f ms after the last sent, %zu packets, "
                "%.1f Hz, %.2f dBFS\n",
                double(stream.firstArrivalNs - firstSentNs) / kMs, double(stream.firstEndArrivalNs - lastSentNs) / kMs,
                stream.packets, frequency, level);
    // Accepts 990 to 1010 Hz, and on the next line -15 to -9 dBFS, leaving room for what coding
    // does to the tone.
    EXPECT_NEAR(frequency, 1000.0, 10.0);
    EXPECT_NEAR(level, -12.0, 3.0);

    // The report after the run.
    Json report;
    const bool counted = waitUntil(
        [&] {
            report = daemon_->report();
            // Of the 250 frames sent, 5 may go uncounted on the A side. The B side has a much
            // lower floor, so the test does not assume one packet out for each packet in.
            return reportTraffic(report, "group-a", "rxTraffic") >= 245 &&
                   reportTraffic(report, "group-b", "txTraffic") >= 75;
        },
        10s);
    EXPECT_TRUE(counted) << "A rx " << reportTraffic(report, "group-a", "rxTraffic") << ", B tx "
                         << reportTraffic(report, "group-b", "txTraffic");
    std::printf("report: A rx %llu packets, B tx %llu packets\n",
                (unsigned long long)reportTraffic(report, "group-a", "rxTraffic"),
                (unsigned long long)reportTraffic(report, "group-b", "txTraffic"));
    EXPECT_EQ(reportState(report, "bridges", "bridge-ab"), 1);
    EXPECT_EQ(reportState(report, "groups", "group-a"), 1);
    EXPECT_EQ(reportState(report, "groups", "group-b"), 1);

    // SIGTERM while audio flows: orderly shutdown within 5 s, exit 0.
    std::unique_ptr<RtpToneReceiver> flowing = listen(kGroupBTx, kGroupBTxPort);
    sender = talker(kGroupARx, kGroupARxPort, kSenderSsrc + 1);
    // 500 frames of 20 ms last 10 s, so the talker is normally still sending when the signal
    // arrives.
    sender->start(500);
    EXPECT_TRUE(waitUntil([&] { return flowing->streamCount() > 0; }, 10s)) << "no audio before SIGTERM";
    ASSERT_TRUE(daemon_->signal(SIGTERM));
    std::optional<int> exitCode = daemon_->waitExit(5s);
    // Stopped before the fatal check, so the talker is quiet whether or not the daemon exited in
    // time.
    sender->stop();
    ASSERT_TRUE(exitCode.has_value()) << "daemon still running 5 s after SIGTERM";
    EXPECT_EQ(*exitCode, 0);
    EXPECT_FALSE(sanitizerReported(daemon_->log())) << "sanitizer report in the daemon log";
    // The report file's last word is that the daemon stopped.
    const Json last = daemon_->report();
    // The default of true makes a report without this key fail the check instead of passing as
    // stopped.
    EXPECT_EQ(last.value("bridgeCoreRunning", true), false) << last.dump();
    EXPECT_EQ(reportState(last, "bridges", "bridge-ab"), 3);
    EXPECT_EQ(reportState(last, "groups", "group-a"), 6);
    EXPECT_EQ(reportState(last, "groups", "group-b"), 6);
}

// ---- Reload under load ----

struct LoadBridge {
    int index;
    std::string groupBName;
};

std::string groupJson(const std::string &id, const std::string &name, int net, int host, int port) {
    auto address = [&](int last) {
        return "\"239.20." + std::to_string(net) + "." + std::to_string(last) + "\"";
    };
    return "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"type\":1,\"interfaceName\":\"lo\",\"txAudio\":{}," +
           "\"rx\":{\"address\":" + address(host) + ",\"port\":" + std::to_string(port) + "}," +
           "\"tx\":{\"address\":" + address(host + 1) + ",\"port\":" + std::to_string(port + 1) + "}}";
}

// Bridge i uses 239.20.i.{1,2} (group A rx/tx) and 239.20.i.{3,4} (group B).
std::string bridgingDocument(const std::vector<LoadBridge> &bridges) {
    std::string bridgesText, groupsText;
    for (const LoadBridge &b : bridges) {
        const std::string n = std::to_string(b.index);
        // The comma goes before every entry except the first. An empty list yields two empty
        // arrays, which is still valid JSON.
        if (!bridgesText.empty()) bridgesText += ",";
        bridgesText += "{\"id\":\"load-" + n + "\",\"name\":\"Load " + n + "\",\"groups\":[\"load-" + n + "-a\",\"load-" +
                       n + "-b\"]}";
        if (!groupsText.empty()) groupsText += ",";
        // Each bridge owns four consecutive ports: index 0 has 23000 to 23003, index 1 starts at
        // 23004, and index 23 ends at 23095.
        const int port = 23000 + b.index * 4;
        groupsText += groupJson("load-" + n + "-a", "Load " + n + " A", b.index, 1, port) + "," +
                      groupJson("load-" + n + "-b", b.groupBName, b.index, 3, port + 2);
    }
    return "{\"bridges\":[" + bridgesText + "],\"groups\":[" + groupsText + "]}";
}

void writeAtomically(const std::string &path, const std::string &text) {
    // The temporary sits beside the target, because rename replaces a file atomically only within
    // one filesystem. A reader sees the old document or the new one, never half of one.
    const std::string temporary = path + ".tmp";
    {
        // The inner scope closes the stream, which flushes the text to the file before it is
        // renamed.
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
    }
    ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0);
}

TEST_F(DaemonEndToEnd, BridgesKeepTheirStreamsWhileTheBridgingFileIsRewritten) {
    constexpr int kTalkers = 10;
    constexpr int kRenamed = 9;
    // Builds a fresh list on each call, so the edits of one rewrite do not carry over into the
    // next.
    auto base = [&] {
        std::vector<LoadBridge> bridges;
        for (int i = 0; i < kTalkers; ++i) bridges.push_back({i, "Load " + std::to_string(i) + " B"});
        return bridges;
    };
    const std::string file = state_.path() + "/bridging.json";
    writeAtomically(file, bridgingDocument(base()));
    startDaemon(file);

    std::vector<std::string> groups, bridges;
    for (int i = 0; i < kTalkers; ++i) {
        groups.push_back("load-" + std::to_string(i) + "-a");
        groups.push_back("load-" + std::to_string(i) + "-b");
        bridges.push_back("load-" + std::to_string(i));
    }
    ASSERT_TRUE(waitForRunning(groups, bridges)) << "the ten bridges never all reached state 1";

    std::vector<std::unique_ptr<RtpToneReceiver>> receivers;
    std::vector<std::unique_ptr<RtpToneSender>> senders;
    for (int i = 0; i < kTalkers; ++i) {
        const std::string net = "239.20." + std::to_string(i) + ".";
        const uint16_t port = uint16_t(23000 + i * 4);
        receivers.push_back(listen(net + "4", uint16_t(port + 3)));
        senders.push_back(talker(net + "1", port, kSenderSsrc + 0x100 + uint32_t(i)));
        // The wait for audio takes at most 15 s and the five rewrites sleep 30 s, so 50 s of tone
        // outlasts both and a gap cannot come from a talker running dry.
        senders.back()->start(2500); // 50 s, stopped early below
    }
    // Every bridge carries audio before the rewrites begin.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (auto &r : receivers) {
                if (r->streamCount() == 0) return false;
            }
            return true;
        },
        15s))
        << "not every bridge carried audio";

    // Five rewrites: bridges added and removed around the ten, one group renamed.
    auto rewrite = [&](const std::vector<int> &extra, bool renamed) {
        std::vector<LoadBridge> next = base();
        // The id and addresses stay the same; the name alone differs from the running
        // configuration.
        if (renamed) next[kRenamed].groupBName = "Load 9 B renamed";
        for (int index : extra) next.push_back({index, "Extra " + std::to_string(index) + " B"});
        writeAtomically(file, bridgingDocument(next));
        // Gives the daemon time to pick up and apply each file before the next one replaces it,
        // with the talkers sending throughout.
        std::this_thread::sleep_for(6s);
    };
    // The extras overlap on purpose: 21 survives the second rewrite while 20 leaves and 22
    // arrives, so one reload has to add, remove and keep bridges at once.
    rewrite({20, 21}, false);
    rewrite({21, 22}, false);
    // Taken before the renaming rewrite, so any stream that begins because of it has a later first
    // arrival.
    const int64_t renamedAtNs = monotonicNowNs();
    rewrite({22}, true);
    // The later rewrites keep the new name. Passing false here would rename the group back and
    // count as another change.
    rewrite({}, true);
    rewrite({23}, true);

    // Talkers and receivers are all stopped before any result is read, so the figures below no
    // longer change.
    for (auto &s : senders) s->stop();
    for (auto &r : receivers) r->stop();

    for (int i = 0; i < kTalkers; ++i) {
        std::vector<RtpStreamReport> streams = receivers[size_t(i)]->streams();
        std::printf("bridge %d: %zu SSRC(s), first: %zu packets, largest gap %.0f ms\n", i, streams.size(),
                    streams.empty() ? size_t(0) : streams[0].packets,
                    streams.empty() ? 0.0 : double(streams[0].maxGapNs) / kMs);
        // The renamed bridge is expected to restart, so it is held to a new SSRC and exempted from
        // the single-stream and gap checks.
        if (i == kRenamed) {
            ASSERT_GE(streams.size(), 2u) << "the renamed group's bridge did not come back under a new SSRC";
            bool newStreamAfterRename = false;
            for (const RtpStreamReport &s : streams) {
                // Both conditions must hold for the same stream: it began after the rename and
                // carried audio, not just end frames.
                newStreamAfterRename = newStreamAfterRename || (s.firstArrivalNs > renamedAtNs && s.audioPackets > 0);
            }
            EXPECT_TRUE(newStreamAfterRename) << "no audio under a new SSRC after the rename";
            continue;
        }
        // A bridge rebuilt during a reload would show up as a second SSRC, so a single one over
        // the whole run means the stream was kept.
        ASSERT_EQ(streams.size(), 1u) << "bridge " << i << " changed SSRC";
        // 500 ms equals 25 of the talker's 20 ms frames, the longest silence tolerated across all
        // five rewrites.
        EXPECT_LE(streams[0].maxGapNs, 500 * kMs) << "bridge " << i << " had a gap of " << streams[0].maxGapNs / kMs
                                                  << " ms";
    }
    Json report = daemon_->report();
    EXPECT_EQ(reportState(report, "bridges", "load-23"), 1) << "the last added bridge is not running";
    // A default-constructed Json is null, which is what the lookup must yield for bridge 20,
    // dropped since the second rewrite.
    EXPECT_EQ(reportEntry(report, "bridges", "load-20"), Json()) << "a removed bridge is still listed";
    EXPECT_EQ(reportState(report, "groups", "load-9-b"), 1);

    // Shutdown is checked here too, now after several reloads, so sanitizer findings from adding
    // and removing bridges also fail the test.
    ASSERT_TRUE(daemon_->signal(SIGTERM));
    std::optional<int> exitCode = daemon_->waitExit(5s);
    ASSERT_TRUE(exitCode.has_value()) << "daemon still running 5 s after SIGTERM";
    EXPECT_EQ(*exitCode, 0);
    EXPECT_FALSE(sanitizerReported(daemon_->log())) << "sanitizer report in the daemon log";
}

} // namespace
