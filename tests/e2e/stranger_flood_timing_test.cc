// Strangers on the daemon's network segment send every kind of datagram the
// daemon listens to, all at once, for 60 s, at the daemon's default log
// level: SAP adverts (new groups, wrong digests, lines nobody understands),
// SSDP notices with a new configuration version each, whose fetches fail in
// every way a device's web server can make them fail, gateway announcements
// with a new channel each, election claims alternating with departures for
// the daemon's own resource (2,000 a second), presence descriptors with
// invented node ids and empty datagrams. The daemon's log grows by a bounded
// amount, its memory stays flat once the flood has filled what it may fill,
// the first line of each kind is still written, the daemon owns its resource
// again soon after the flood, and it stops in order afterwards.
// Inside a network namespace of the test's own, whose "lo" also holds the
// address the stranger's web server answers on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/discovery_harness.h"
#include "support/http_stand_in.h"
#include "support/multicast_socket.h"
#include "support/scoped_env.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kFloodTime = 60s;
// One datagram of every kind per tick (two presence descriptors): 25 per
// second and kind, 50 presence descriptors of new nodes.
constexpr auto kTick = 40ms;
// Except election datagrams: 2,000 a second.
constexpr uint32_t kElectionDatagramsPerTick = 80;
// Memory is measured from here on: by then the flood has filled any table
// bound it meets (1024 discovered groups in 8 s, 256 assets in 11 s, some
// 875 lasting presence nodes in 20 s) and written the first line of each
// kind.
constexpr auto kWarmUp = 20s;
// What 60 s of flood may add to the log: the first line of each kind, one
// line per kind and throttle window, the held-back counts and the daemon's
// own periodic lines. A single unthrottled kind writes more than this in a
// few seconds.
constexpr size_t kMaxLogGrowthBytes = 64 * 1024;
// Flat memory after the warm-up. Without the sanitizer's quarantine (see
// below) the SSDP fetches or the gateway announcements alone move resident
// memory by some 300 kB in 40 s once their tables are full; a presence
// table that keeps every invented node (each descriptor near 4 kB) grows by
// some 8 MB in that time.
constexpr long kMaxRssGrowthKb = 4 * 1024;

// Where the daemon listens.
const char *const kSapGroup = "224.2.127.254";
constexpr uint16_t kSapPort = 9875;
const char *const kSsdpGroup = "239.255.255.250";
constexpr uint16_t kSsdpPort = 1900;
const char *const kGatewayGroup = "224.0.0.251";
constexpr uint16_t kGatewayPort = 5353;
const char *const kElectionGroup = "239.8.7.9";
constexpr uint16_t kElectionPort = 45879;
const char *const kPresenceRx = "239.19.7.1";
constexpr uint16_t kPresenceRxPort = 21071;

// The daemon's election: node n1 in domain d1 owns resource R, which the
// audio bridge is bound to; the stranger is no node of it. Mode 3 leaves
// each group the type its document gives (modes 1 and 2 refuse a presence
// group, mode 0 makes every group raw).
Json serviceConfiguration() {
    Json node = {{"id", "n1"},
                 {"domainId", "d1"},
                 {"defaultPriority", 0},
                 {"multicastInterfaceName", "lo"},
                 {"stateMachine", {{"networking", {{"address", kElectionGroup}, {"port", kElectionPort}}}}}};
    auto on = [](const char *group, uint16_t port) {
        return Json{{"enabled", true}, {"interfaceName", "lo"}, {"address", {{"address", group}, {"port", port}}}};
    };
    return {{"id", "stranger-flood"},
            {"mode", 3},
            {"nsm", {{"nodes", Json::array({node})}}},
            {"enginePolicy",
             {{"discovery",
               {{"sap", on(kSapGroup, kSapPort)},
                {"ssdp", on(kSsdpGroup, kSsdpPort)},
                {"cistech", on(kGatewayGroup, kGatewayPort)}}}}}};
}

// The shipped audio bridge, bound to R, and a presence group. The presence
// group's bridge names a group the document does not hold, so that the group
// has no peer to pass descriptors to and reads them itself.
std::string bridgingDocument() {
    Json document = Json::parse(DaemonProcess::readFile(std::string(TAVRIX_SOURCE_DIR) + "/config/bridging.json"));
    document["bridges"][0]["nsmResource"] = {{"id", "R"}, {"domainId", "d1"}};
    document["bridges"].push_back({{"id", "bridge-p"}, {"groups", {"group-p", "group-elsewhere"}}});
    document["groups"].push_back({{"id", "group-p"},
                                  {"type", 2},
                                  {"interfaceName", "lo"},
                                  {"rx", {{"address", kPresenceRx}, {"port", kPresenceRxPort}}},
                                  {"tx", {{"address", "239.19.7.2"}, {"port", 21072}}}});
    return document.dump(2);
}

// An election message as peers send it: "ZVNS", version 1, type (1 state,
// 2 departure), two zero bytes, the sender's id, then the entries (id, and
// for a state message its state and big-endian token).
std::vector<uint8_t> electionMessage(uint8_t type, const std::string &sender, const std::string &resource,
                                     uint8_t state = 0, uint32_t token = 0) {
    std::vector<uint8_t> bytes = {'Z', 'V', 'N', 'S', 1, type, 0, 0, static_cast<uint8_t>(sender.size())};
    bytes.insert(bytes.end(), sender.begin(), sender.end());
    bytes.push_back(1);
    bytes.push_back(static_cast<uint8_t>(resource.size()));
    bytes.insert(bytes.end(), resource.begin(), resource.end());
    if (type == 1) {
        bytes.push_back(state);
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(token >> shift));
    }
    return bytes;
}

std::vector<uint8_t> bytesOf(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

HttpStandInReply answer(const std::string &body) {
    HttpStandInReply reply;
    reply.body = body;
    return reply;
}

// A port on the device's address where nothing listens.
uint16_t closedPort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, DeviceNamespace::kAddress, &address.sin_addr);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (s >= 0) close(s);
    return port;
}

// The stranger's web server on the device's address: one stand-in per way a
// fetched document fails, each answering every request the same way.
struct DeviceWebServers {
    DeviceWebServers() {
        notJson.setReply(answer("this is no configuration"));
        noGroups.setReply(answer(R"({"thingInfo":{"id":"stranger"},"talkGroups":[]})"));
        capture.setReply(answer(
            R"({"thingInfo":{"id":"stranger"},"talkGroups":[{"id":"stranger-tg","type":1,"name":"tg",)"
            R"("rx":{"address":"239.200.0.1","port":30000},"rxCapture":{"enabled":true}}]})"));
        HttpStandInReply badLength;
        badLength.rawHead = "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\nConnection: close\r\n\r\n";
        badLength.body = "{}";
        badContentLength.setReply(badLength);
    }
    bool ok() const { return notJson.ok() && noGroups.ok() && capture.ok() && badContentLength.ok(); }

    HttpStandIn notJson{DeviceNamespace::kAddress, 0};
    HttpStandIn noGroups{DeviceNamespace::kAddress, 0};
    HttpStandIn capture{DeviceNamespace::kAddress, 0};
    HttpStandIn badContentLength{DeviceNamespace::kAddress, 0};
};

// Where the device whose id is not UTF-8 serves its document.
const char *const kNotUtf8DevicePath = "/device-not-utf8";

std::string notice(const std::string &deviceId, uint64_t version, const std::string &location) {
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nX-VENNORIL-ID: " + deviceId +
           "\r\nX-VENNORIL-CV: " + std::to_string(version) + "\r\nLOCATION: " + location +
           "\r\nCACHE-CONTROL: max-age=60\r\n\r\n";
}

// A presence descriptor of an invented node, near the 4 kB a datagram may
// carry. Most announce their next update an hour ahead and stay; every
// eighth says it is due again in 2 s and goes stale 3 s later, and some of
// those carry a line break in their id.
std::vector<uint8_t> presenceDescriptor(uint64_t index) {
    const bool shortLived = index % 8 == 0;
    std::string nodeId = "{stranger-" + std::to_string(index) + "}";
    if (index % 32 == 0) nodeId += "\nFORGED node line";
    const uint32_t ts = 1000;
    const Json descriptor = {
        {"identity", {{"nodeId", nodeId}, {"displayName", std::string(3800, 'p')}}},
        {"ts", ts},
        {"nextUpdate", ts + (shortLived ? 2 : 3600)}};
    std::vector<uint8_t> bytes = bytesOf(descriptor.dump());
    bytes.push_back(0);
    return bytes;
}

// Whether a line of text holds both parts, in that order.
bool hasLineWith(const std::string &text, const std::string &first, const std::string &second) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find(first);
        if (at != std::string::npos && line.find(second, at + first.size()) != std::string::npos) return true;
    }
    return false;
}

long residentKb(pid_t pid) {
    std::istringstream status(DaemonProcess::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// The lines of text that repeat most, by the bytes they add: each line
// without its time and thread prefix, with numbers and addresses made alike.
std::string topRepeatingLines(const std::string &text, size_t count) {
    static const std::regex kNumbers("(0x[0-9a-fA-F]+|[0-9]+)");
    std::map<std::string, std::pair<size_t, size_t>> kinds;  // shape -> lines, bytes
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t prefixEnd = line.find("] ");
        const std::string body = prefixEnd == std::string::npos ? line : line.substr(prefixEnd + 2);
        auto &entry = kinds[std::regex_replace(body.substr(0, 200), kNumbers, "#")];
        entry.first += 1;
        entry.second += line.size() + 1;
    }
    std::vector<std::pair<std::string, std::pair<size_t, size_t>>> sorted(kinds.begin(), kinds.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto &a, const auto &b) { return a.second.second > b.second.second; });
    std::string out;
    for (size_t i = 0; i < sorted.size() && i < count; ++i) {
        out += "  " + std::to_string(sorted[i].second.first) + " lines, " + std::to_string(sorted[i].second.second) +
               " bytes: " + sorted[i].first + "\n";
    }
    return out;
}

std::string resourceState(const Json &report) {
    if (!report.is_object() || !report.contains("nsm") || !report["nsm"].is_object()) return "";
    for (const Json &node : report["nsm"].value("nodes", Json::array())) {
        for (const Json &resource : node.value("resources", Json::array())) {
            if (resource.value("id", "") == "R") return resource.value("localState", "");
        }
    }
    return "";
}

uint64_t electionDrops(const Json &report) {
    if (!report.is_object() || !report.contains("nsm") || !report["nsm"].is_object()) return 0;
    for (const Json &node : report["nsm"].value("nodes", Json::array())) {
        const Json traffic = node.value("traffic", Json::object());
        if (traffic.is_object()) return traffic.value("droppedRx", uint64_t(0));
    }
    return 0;
}

// Sends, per tick, one datagram of every kind the daemon hears from the
// segment (two presence descriptors, 80 election datagrams), each from where
// such a sender would.
class StrangerFlood {
public:
    explicit StrangerFlood(const DeviceWebServers &web) : web_(web) {}

    void sendTick(uint64_t i) {
        const std::string n = std::to_string(i);
        // SAP: sixteen new groups, an advert whose digest is wrong, a line
        // nobody understands.
        switch (i % 3) {
        case 0: {
            std::vector<std::string> groups;
            for (int g = 0; g < 16; ++g) {
                groups.push_back(DiscoveryManager::groupLine("S" + n + "-" + std::to_string(g), 1, "239.201.0.1",
                                                             30000, "239.201.0.1", 30000));
            }
            sap_.send(sapAdvert(groups, "stranger-" + n));
            break;
        }
        case 1:
            sap_.send(sapAdvert({DiscoveryManager::groupLine("W" + n, 1, "239.201.0.2", 30002, "239.201.0.2", 30002)},
                                "stranger-" + n, "not the marker"));
            break;
        default:
            sap_.send(sapAdvert({"x=stranger " + n}, "stranger-" + n));
            break;
        }

        // SSDP: each device comes back with a newer version every time, so
        // that each notice is a fetch.
        const char *const kDevices[] = {"stranger-refused", "stranger-not-json", "stranger-no-groups",
                                        "stranger-capture", "stranger-length", "stranger-\xff"};
        const std::string locations[] = {refusedLocation_,
                                         web_.notJson.url("/config"),
                                         web_.noGroups.url("/config"),
                                         web_.capture.url("/config"),
                                         web_.badContentLength.url("/config"),
                                         web_.notJson.url(kNotUtf8DevicePath)};
        DeviceNamespace::sendFromDevice(notice(kDevices[i % 6], i + 1, locations[i % 6]), kSsdpGroup, kSsdpPort);

        // A gateway with a new channel each time, on an address no group
        // can use.
        gateway_.send(cistechDatagram("STRANGER" + n + "-nowhere-5000\""));

        // Strangers claim the daemon's resource at the highest priority,
        // then leave it, 2,000 times a second: one stranger, and more
        // invented senders than the election keeps waiting.
        for (uint32_t j = 0; j < kElectionDatagramsPerTick; ++j) {
            const std::string sender = j < 16 ? "stranger" : "stranger-" + std::to_string(j);
            election_.send((j / 2 + i) % 2 == 0 ? electionMessage(1, sender, "R", 3, 0xFF000000u | (j + 1))
                                                : electionMessage(2, sender, "R"));
        }

        presence_.send(presenceDescriptor(2 * i));
        presence_.send(presenceDescriptor(2 * i + 1));

        MulticastSocket *const emptyTargets[] = {&sap_, &gateway_, &election_, &presence_, &ssdp_};
        emptyTargets[i % 5]->send({});
    }

private:
    static std::vector<uint8_t> sapAdvert(const std::vector<std::string> &lines, const std::string &node,
                                          const std::string &marker =
                                              ConfigurationObjects::DiscoverySap::kDefaultDigestMarker) {
        return DiscoveryManager::buildSapPacket(DiscoveryManager::buildSdpText(lines, node, "stranger", marker),
                                                kSapGroup);
    }

    const DeviceWebServers &web_;
    const std::string refusedLocation_ =
        "http://" + std::string(DeviceNamespace::kAddress) + ":" + std::to_string(closedPort()) + "/config";
    MulticastSocket sap_{kSapGroup, kSapPort, false};
    MulticastSocket ssdp_{kSsdpGroup, kSsdpPort, false};
    MulticastSocket gateway_{kGatewayGroup, kGatewayPort, false};
    MulticastSocket election_{kElectionGroup, kElectionPort, false};
    MulticastSocket presence_{kPresenceRx, kPresenceRxPort, false};
};

class StrangerFloodDaemon : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ns_.enter()) << "cannot make a network namespace: " << ns_.error(); }

    DeviceNamespace ns_;
};

TEST_F(StrangerFloodDaemon, EveryStrangerInputAtOnceKeepsTheLogAndMemoryBounded) {
    DeviceWebServers web;
    ASSERT_TRUE(web.ok()) << web.notJson.error();
    ScopedTempDir state;
    const std::string bridging = state.file("bridging.json");
    ASSERT_TRUE(writeTextFile(bridging, bridgingDocument()));
    // Without its quarantine the sanitizer reuses freed memory at once, as
    // the plain allocator does: with it, resident memory climbs with the
    // rate of frees, not with what the daemon keeps. The other end-to-end
    // suites keep the quarantine for finding use after free.
    const char *inherited = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = std::string(inherited != nullptr ? inherited : "") +
                                    (inherited != nullptr ? ":" : "") +
                                    "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    ScopedEnv asan("ASAN_OPTIONS", asanOptions.c_str());
    DaemonProcess daemon(TAVRIX_DAEMON, TAVRIX_SOURCE_DIR, state.path(), bridging);
    ASSERT_TRUE(daemon.configure(serviceConfiguration()));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(waitUntil([&] { return resourceState(daemon.report()) == "active"; }, 60s))
        << "the daemon never took its resource\n"
        << daemon.log();
    std::this_thread::sleep_for(2s);
    const size_t logBefore = daemon.log().size();

    StrangerFlood flood(web);
    long rssAfterWarmUp = -1;
    // Every 5 s, for the failure message: a table that grows climbs steadily.
    std::string rssSamples;
    uint64_t ticks = 0;
    const Clock::time_point floodStart = Clock::now();
    for (Clock::time_point next = floodStart; Clock::now() - floodStart < kFloodTime; next += kTick) {
        std::this_thread::sleep_until(next);
        flood.sendTick(ticks);
        if (ticks % 125 == 0) rssSamples += " " + std::to_string(residentKb(daemon.pid()));
        if (rssAfterWarmUp < 0 && Clock::now() - floodStart >= kWarmUp) rssAfterWarmUp = residentKb(daemon.pid());
        if (++ticks % 25 == 0 && daemon.waitExit(0ms).has_value()) break;
    }
    const Clock::time_point floodEnd = Clock::now();
    const double floodSecs = std::chrono::duration<double>(floodEnd - floodStart).count();
    const size_t logAtFloodEnd = daemon.log().size();
    // Two throttle windows and the housekeeping after them: what a kind
    // held back at the end of the flood is written by then.
    std::this_thread::sleep_for(12s);
    // The daemon owns its resource again within 15 s of the flood's end:
    // nothing of the flood was left waiting to take it away again.
    EXPECT_TRUE(waitUntil([&] { return resourceState(daemon.report()) == "active"; },
                          std::chrono::duration_cast<std::chrono::milliseconds>(floodEnd + 15s - Clock::now())))
        << "owner: R is \"" << resourceState(daemon.report()) << "\" 15 s after the flood";

    ASSERT_FALSE(daemon.waitExit(0ms).has_value()) << "the daemon ended during the flood\n" << daemon.log();
    // It still answers: it writes its report once a second.
    auto reportTime = [&] {
        const Json report = daemon.report();  // null while being rewritten
        return report.is_object() ? report.value("ts", uint64_t(0)) : uint64_t(0);
    };
    const uint64_t lastReport = reportTime();
    EXPECT_TRUE(waitUntil([&] { return reportTime() > lastReport; }, 10s))
        << "answers: the daemon wrote no status report within 10 s after the flood";
    const long rssAtEnd = residentKb(daemon.pid());
    // What the election could not keep waiting is counted in the report.
    EXPECT_GT(electionDrops(daemon.report()), 0u) << "the report shows no dropped election datagrams";
    const std::string log = daemon.log();
    const std::string grown = log.substr(std::min(logBefore, log.size()));
    std::printf("%llu ticks in %.1f s; the log grew by %zu bytes; resident memory %ld kB after the warm-up, %ld kB "
                "at the end\n",
                static_cast<unsigned long long>(ticks), floodSecs, grown.size(), rssAfterWarmUp, rssAtEnd);

    EXPECT_LE(grown.size(), kMaxLogGrowthBytes)
        << "log growth: the flood added " << grown.size() << " bytes to the log; the lines that repeat most:\n"
        << topRepeatingLines(grown, 12);
    ASSERT_GT(rssAfterWarmUp, 0);
    EXPECT_LE(rssAtEnd - rssAfterWarmUp, kMaxRssGrowthKb)
        << "resident memory: " << rssAfterWarmUp << " kB after the warm-up, " << rssAtEnd
        << " kB at the end; every 5 s (kB):" << rssSamples;

    // The first line of each kind is written, throttled or not: any of the
    // texts shows it (the line, or the sender's name as a line of the kind
    // writes it). Empty datagrams have none at this level: the transport
    // drops them with a debug line.
    struct Kind {
        const char *input;
        std::vector<std::string> lines;
    };
    const Kind kinds[] = {
        {"SAP adverts of new groups beyond the table", {"discovered group table is full"}},
        {"SAP advert with a wrong digest", {"digest does not check out"}},
        {"SAP advert with a line nobody understands", {"cannot understand sap/sdp [x=stranger "}},
        {"SSDP notice naming a closed port", {"connect() failed/timed out"}},
        {"SSDP fetch of a document that is not JSON", {"failed to parse vennoril configuration"}},
        {"SSDP fetch of a document without groups", {"no talk group elements found"}},
        {"SSDP fetch of a document asking for capture", {"capture dropped"}},
        {"SSDP fetch with a bad Content-Length", {"HTTP response has a bad Content-Length"}},
        {"gateway announcement that cannot become a group", {"createGroup/failed configuration"}},
        {"election claim and departure of the stranger", {"peer \"stranger\" departed", "\"stranger\"", "'stranger'"}},
        {"presence descriptor of a node that went stale", {"has disappeared"}},
    };
    for (const Kind &kind : kinds) {
        const bool written = std::any_of(kind.lines.begin(), kind.lines.end(), [&](const std::string &line) {
            return grown.find(line) != std::string::npos;
        });
        EXPECT_TRUE(written) << "first line: nothing written for " << kind.input << " (\"" << kind.lines[0] << "\")";
    }
    // A device id that is not UTF-8 still makes a service record that can
    // be fetched: its fetches fail as the others do.
    const std::vector<std::string> requests = web.notJson.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string &request) {
        return request.rfind(std::string("GET ") + kNotUtf8DevicePath + " ", 0) == 0;
    })) << "not UTF-8: the notices of a device whose id is not UTF-8 were never fetched";
    // The count a kind held back when the flood stopped is written too.
    const std::string afterFlood = log.substr(std::min(logAtFloodEnd, log.size()));
    EXPECT_TRUE(hasLineWith(afterFlood, "digest does not check out", " more held back)"))
        << "held back at the end: no count written for the wrong digests after the flood stopped";
    // Outside text never starts a line of its own.
    EXPECT_EQ(log.find("\nFORGED node line"), std::string::npos) << "a node id wrote a line of its own";

    // The daemon stops in order, and the sanitizers found nothing.
    ASSERT_TRUE(daemon.signal(SIGTERM));
    EXPECT_EQ(daemon.waitExit(20s), std::optional<int>(0)) << "exit: no clean exit within 20 s of SIGTERM";
    const std::string finalLog = daemon.log();
    for (const char *report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        EXPECT_EQ(finalLog.find(report), std::string::npos) << report;
    }
}

}  // namespace
