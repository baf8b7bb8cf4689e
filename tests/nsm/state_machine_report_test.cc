// The node's status report: its members, and the file writer with its upload
// and command on a running machine.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "nsm/election_fixture.h"
#include "support/http_stand_in.h"
#include "support/net_namespace.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace {

using nsm::State;

// Returns an empty string when the file cannot be opened, so callers can poll for a file that does
// not exist yet.
std::string readText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SS…".
int64_t utcSeconds(const std::string &text) {
    // Zeroed because strptime sets only the fields its format names. It stops after the seconds,
    // so whatever follows them is ignored, and timegm reads the fields as UTC whatever the local
    // time zone is.
    struct tm parts {};
    EXPECT_NE(strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr) << text;
    return static_cast<int64_t>(timegm(&parts));
}

class StateMachineReportTest : public ElectionFixture {
protected:
    // R ACTIVE here, S IDLE with a peer recorded as owner.
    void makeWithActiveResource() {
        make();
        startNs = clock.nowNs();
        machine->registerResource("R", 7);
        tickAtMs(0);
        // Ticking in steps of 1000 ms, R must turn ACTIVE at exactly 6000 ms. A fatal failure here
        // returns from this helper only, though the test still counts as failed.
        ASSERT_EQ(tickUntil("R", State::ACTIVE, 1000, 10000), 6000);
    }
};

TEST_F(StateMachineReportTest, ReportDescribesTheNodeAndItsResources) {
    node.domainId = "d1";
    node.statusReport.intervalSecs = 60;
    makeWithActiveResource();
    nlohmann::json report;
    ASSERT_TRUE(machine->buildStatusReport(report));
    std::vector<std::string> keys;
    for (const auto &item : report.items()) keys.push_back(item.key());
    // nlohmann::json keeps object keys sorted by default, so the expected list is alphabetical and
    // independent of the order of insertion. A new report member must be added here at its sorted
    // place.
    EXPECT_EQ(keys, (std::vector<std::string>{"address", "deviceId", "domainId", "hostName", "id", "lastUpdated",
                                              "nextUpdate", "resources", "startedAt", "traffic", "uptime"}));
    std::vector<std::string> trafficKeys;
    for (const auto &item : report["traffic"].items()) trafficKeys.push_back(item.key());
    EXPECT_EQ(trafficKeys, (std::vector<std::string>{"bytesRx", "bytesTx", "droppedRx", "errorsRx", "errorsTx", "kbpsRx", "kbpsTx"}));
    EXPECT_EQ(report["domainId"], "d1");
    // Compared as a whole string, so without includeResourceDetail neither priority nor token may
    // appear.
    EXPECT_EQ(report["resources"].dump(),
              R"([{"id":"R","localState":"active","owner":"n1","txSuspended":false}])");
    // The next update is announced two seconds later than the interval alone: 60 + 2 = 62 here,
    // and 1 + 2 = 3 for the shorter interval below.
    EXPECT_EQ(utcSeconds(report["nextUpdate"]) - utcSeconds(report["lastUpdated"]), 62);

    node.statusReport.includeResourceDetail = true;
    node.statusReport.intervalSecs = 1;
    makeWithActiveResource();
    ASSERT_TRUE(machine->buildStatusReport(report));
    const nlohmann::json &resource = report["resources"][0];
    EXPECT_EQ(resource["priority"], 7);
    EXPECT_EQ(resource["token"], tokenOf("R"));
    EXPECT_EQ(utcSeconds(report["nextUpdate"]) - utcSeconds(report["lastUpdated"]), 3);
}

TEST_F(StateMachineReportTest, WriteThatCannotBeQueuedIsDroppedNotRunHere) {
    ScopedTempDir dir;
    node.statusReport.enabled = true;
    node.statusReport.fileName = dir.file("report.json");
    make();  // not started: "nsmTe" takes no task
    machine->submitStatusReportWrite();
    EXPECT_TRUE(log.has(kLogWarning, "nsm", "status report write could not be queued; dropped"));
    EXPECT_NE(::access(node.statusReport.fileName.c_str(), F_OK), 0);
}

// For tests that start the machine and let it write reports by itself, on a loopback wire inside a
// network namespace of their own.
class StateMachineReportLiveTest : public ElectionFixture {
protected:
    void SetUp() override {
        // Comes before anything opens a socket, because a socket stays in the namespace it was
        // created in.
        ASSERT_TRUE(ns_.enter()) << ns_.error();
        // Writing to a connection the other end has closed would otherwise end the whole test
        // process instead of failing with EPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        useLoopbackWire(node, config, "n1", kGroup, kPort);
        node.statusReport.enabled = true;
        node.statusReport.intervalSecs = 0;
    }
    static constexpr const char *kGroup = "239.8.5.1";
    static constexpr int32_t kPort = 45851;
    NetNamespace ns_;
    ScopedTempDir dir_;
};

TEST_F(StateMachineReportLiveTest, WriteGoesToFileUploadAndCommandWithQuotedName) {
    HttpStandIn collector;
    ASSERT_TRUE(collector.ok()) << collector.error();
    node.statusReport.fileName = dir_.file("it's.json");
    // The shell allows arguments after a redirection, so the report's path appended to this
    // command still reaches printf. The apostrophe in the file name breaks the command unless the
    // path is quoted properly.
    node.statusReport.runCmd = "printf '%s' > " + dir_.file("argument");
    node.statusUpload.baseUrl = collector.url("/base/");
    node.id = "node-1";
    make();
    ASSERT_TRUE(machine->start());
    ASSERT_TRUE(collector.waitForRequests(1));
    // The shell creates the redirect target empty before printf runs, so this waits for content
    // and not merely for the file.
    ASSERT_TRUE(waitUntil([&] { return !readText(dir_.file("argument")).empty(); }));
    EXPECT_EQ(readText(dir_.file("argument")), node.statusReport.fileName);
    const std::string written = readText(node.statusReport.fileName);
    EXPECT_EQ(nlohmann::json::parse(written)["id"], "node-1");
    EXPECT_NE(written.find("\n  \"address\""), std::string::npos) << "indented by 2";
    const std::string request = collector.requests()[0];
    // The base URL's trailing slash must not be doubled: "/base/" gives "/base/nsm".
    EXPECT_EQ(request.rfind("POST /base/nsm HTTP/1.1\r\n", 0), 0u) << request;
    // The body starts after the four characters of the blank line and must match the file byte for
    // byte.
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), written);
    EXPECT_TRUE(log.has(kLogInfo, "nsm", "status report POST enabled -> " + collector.url("/base/nsm") +
                                             " (timeout 3 sec(s))"));
    machine->stop();
}

TEST_F(StateMachineReportLiveTest, UnwritableFileWarnsEachIntervalWithoutUploadOrCommand) {
    HttpStandIn collector;
    ASSERT_TRUE(collector.ok()) << collector.error();
    // The directory "missing" is never created, so each attempt to open the file fails.
    node.statusReport.fileName = dir_.file("missing/report.json");
    node.statusReport.intervalSecs = 1;
    node.statusReport.runCmd = "touch " + dir_.file("ran");
    node.statusUpload.baseUrl = collector.url();
    make();
    ASSERT_TRUE(machine->start());
    const std::string warning = "status report: cannot open \"" + node.statusReport.fileName + "\" for write";
    auto warnings = [&] {
        size_t count = 0;
        for (const auto &line : log.lines()) count += line.level == kLogWarning && line.text == warning ? 1 : 0;
        return count;
    };
    // Three identical lines show that the warning is repeated and not just logged once, and give a
    // wrongly started upload or command time to leave a trace.
    ASSERT_TRUE(waitUntil([&] { return warnings() >= 3; }));
    machine->stop();
    EXPECT_TRUE(collector.requests().empty());
    EXPECT_NE(::access(dir_.file("ran").c_str(), F_OK), 0);
}

}  // namespace
