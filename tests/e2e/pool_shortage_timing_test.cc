// The daemon on the shipped bridge with pool caps far too small for the
// talkers it hears: every path that finds its pool dry writes one line per
// kind and throttle window for the whole process, and each line names the
// setting that raises the cap. Inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/multicast_socket.h"
#include "support/net_namespace.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"
#include "tavrix/codecs/rtp_packet.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kFloodTime = 12s;
constexpr auto kFrame = 20ms;
// Fewer than a group's 64 inbound processors: the talkers are all heard.
constexpr uint32_t kTalkers = 40;
// Each talker alone holds more RTP packets than this in its jitter buffer,
// and one burst of the talkers' frames more datagrams than this many
// buffers: both pools run dry at once and stay dry.
constexpr uint32_t kRtpPacketCap = 8;
constexpr uint32_t kBufferCap = 4;

// The kinds a dry pool can write on this road, as their lines read; a line
// is of the longest kind it holds.
const char *const kKinds[] = {
    "} cannot allocate RTP packet",
    "} cannot allocate RTP packet for a transmission's begin blob",
    "cannot allocate RTP packet for PLC seq",
    "cannot allocate RTP processor",
    "no buffer for a received packet of",
    "onRtpHeaderExtensionReceived cannot allocate buffer",
    "onAudioPolled cannot allocate audio buffer",
    "failed to allocate synthetic bridged header extension",
    "failed to allocate RTP packet - ",
    "cannot allocate outbound rtp packet",
};
// What marks a line about a pool that ran dry.
const char *const kShortageMarks[] = {"cannot allocate", "failed to allocate", "no buffer for"};
const std::string kNamesSetting = "; raise \"internals\".\"tuning\".\"maxActive";

std::vector<uint8_t> frame(uint32_t ssrc, uint16_t sequence, uint32_t timestamp) {
    const std::vector<uint8_t> payload(160, 0xd5);
    RtpPacket packet;
    packet.buildSkeleton(0, payload.data(), payload.size());
    packet.buildHeader(0, sequence == 0, ssrc, sequence, timestamp, nullptr, 0, 0);
    return std::vector<uint8_t>(packet.data(), packet.data() + packet.length());
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

class PoolShortageDaemon : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ns_.enter()) << "cannot make a network namespace: " << ns_.error(); }

    NetNamespace ns_;
};

TEST_F(PoolShortageDaemon, EachDryPoolWritesOneLinePerKindAndWindowNamingItsSetting) {
    ScopedTempDir state;
    DaemonProcess daemon(TAVRIX_DAEMON, TAVRIX_SOURCE_DIR, state.path());
    ASSERT_TRUE(daemon.configure({{"enginePolicy",
                                   {{"internals",
                                     {{"tuning",
                                       {{"maxActiveRtpObjects", kRtpPacketCap},
                                        {"maxActiveBlobObjects", kRtpPacketCap},
                                        {"maxActiveBufferObjects", kBufferCap}}}}}}}}));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(waitUntil(
        [&] {
            const Json report = daemon.report();
            return reportState(report, "groups", "group-a") == 1 && reportState(report, "bridges", "bridge-ab") == 1;
        },
        60s))
        << daemon.log();
    const size_t logBefore = daemon.log().size();

    MulticastSocket talkers(ShippedBridging::kGroupARx, ShippedBridging::kGroupARxPort, false);
    ASSERT_TRUE(talkers.ok());
    uint16_t sequence = 0;
    const Clock::time_point floodStart = Clock::now();
    for (Clock::time_point next = floodStart; Clock::now() - floodStart < kFloodTime; next += kFrame) {
        std::this_thread::sleep_until(next);
        // The talkers' frames leave in one burst, as a busy network delivers them.
        for (uint32_t talker = 0; talker < kTalkers; ++talker) {
            talkers.send(frame(0x5000u + talker, sequence, 160u * sequence));
        }
        ++sequence;
    }
    const double floodSecs = std::chrono::duration<double>(Clock::now() - floodStart).count();
    // One window and the housekeeping after it: the counts held back at the
    // end are written by then.
    std::this_thread::sleep_for(7s);
    ASSERT_FALSE(daemon.waitExit(0ms).has_value()) << "the daemon ended during the flood\n" << daemon.log();

    const std::string log = daemon.log();
    const std::string grown = log.substr(std::min(logBefore, log.size()));
    std::map<std::string, size_t> counts;
    std::vector<std::string> unknown;
    std::vector<std::string> namesNoSetting;
    for (const std::string &line : linesOf(grown)) {
        bool shortage = false;
        for (const char *mark : kShortageMarks) shortage = shortage || line.find(mark) != std::string::npos;
        if (!shortage) continue;
        std::string kind;
        for (const char *known : kKinds) {
            if (line.find(known) != std::string::npos && std::string(known).size() > kind.size()) kind = known;
        }
        if (kind.empty()) unknown.push_back(line);
        if (line.find(kNamesSetting) == std::string::npos) namesNoSetting.push_back(line);
        if (!kind.empty()) ++counts[kind];
    }
    EXPECT_TRUE(unknown.empty()) << unknown.size() << " lines of a dry pool of no known kind, the first: "
                                 << (unknown.empty() ? "" : unknown.front());
    EXPECT_TRUE(namesNoSetting.empty()) << namesNoSetting.size() << " lines name no setting to raise, the first: "
                                        << (namesNoSetting.empty() ? "" : namesNoSetting.front());
    // The first line of a window, one per window after it, and the count
    // held back when the flood stopped.
    const size_t mostPerKind = static_cast<size_t>(floodSecs / 5) + 3;
    for (const auto &[kind, count] : counts) {
        std::printf("%zu lines \"%s\"\n", count, kind.c_str());
        EXPECT_LE(count, mostPerKind) << "\"" << kind << "\": written per group, link or attempt, not per window";
    }
    // Both pools ran dry on the receive path, and said so.
    EXPECT_GE(counts["} cannot allocate RTP packet"], 1u) << "no line for the dry RTP packet pool";
    EXPECT_GE(counts["no buffer for a received packet of"], 1u) << "a datagram dropped for want of a buffer, silently";

    ASSERT_TRUE(daemon.signal(SIGTERM));
    EXPECT_EQ(daemon.waitExit(20s), std::optional<int>(0)) << "no clean exit within 20 s of SIGTERM";
    const std::string finalLog = daemon.log();
    for (const char *report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        EXPECT_EQ(finalLog.find(report), std::string::npos) << report;
    }
}

}  // namespace
