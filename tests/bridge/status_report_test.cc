#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/bridge_server.h"
#include "bridge/process_status_writer.h"
#include "bridge/status_report_rates.h"
#include "bridge/status_report_text.h"
#include "fake_engine_api.h"
#include "foundation/utils_command.h"
#include "foundation/utils_files.h"
#include "foundation/utils_text.h"
#include "support/http_stand_in.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/scoped_env.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace {

using Json = nlohmann::json;
using Keys = std::set<std::string>;

const Keys kServerReportKeys = {"bridges", "deviceId",  "groups",        "healthChecks", "hostName",
                                "nsm",     "queue",     "resources",     "systemCpuLoad"};
const Keys kProcessKeys = {"id", "version", "ts", "uptime", "deviceId", "hostName"};

Keys keysOf(const Json &object) {
    Keys keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

Keys unite(Keys a, const Keys &b) {
    a.insert(b.begin(), b.end());
    return a;
}

bool exists(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Everything written to a FILE* view, read back once it is closed.
class CapturedOutput {
public:
    CapturedOutput() : file_(std::tmpfile()) {}
    ~CapturedOutput() {
        if (file_ != nullptr) std::fclose(file_);
    }
    FILE *file() { return file_; }
    std::string text() {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof(buffer), file_)) > 0) out.append(buffer, got);
        return out;
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::string current;
        for (char c : text()) {
            if (c == '\n') {
                out.push_back(current);
                current.clear();
            } else {
                current.push_back(c);
            }
        }
        return out;
    }

private:
    FILE *file_;
};

std::string document(const std::vector<std::pair<std::string, std::vector<std::string>>> &bridges,
                     const std::vector<std::pair<std::string, std::string>> &groups) {
    Json doc;
    doc["bridges"] = Json::array();
    for (const auto &bridge : bridges) {
        doc["bridges"].push_back({{"id", bridge.first}, {"name", bridge.first + "-name"}, {"groups", bridge.second}});
    }
    doc["groups"] = Json::array();
    for (const auto &group : groups) {
        doc["groups"].push_back({{"id", group.first},
                                 {"name", group.second},
                                 {"type", 1},
                                 {"rx", {{"address", "239.1.2.3"}, {"port", 5000}}},
                                 {"tx", {{"address", "239.1.2.3"}, {"port", 5000}}}});
    }
    return doc.dump();
}

class StatusReportTest : public ::testing::Test {
protected:
    StatusReportTest() {
        configuration.id = "node-7";
        configuration.configurationCheckSignalName.clear();
        configuration.internals.watchdog.enabled = false;
        configuration.statusReport.fileName = dir.file("status.json");
        configuration.statusReport.intervalSecs = 10;
    }
    ~StatusReportTest() override {
        if (server != nullptr) server->stop();
    }

    void startServer() {
        auto api = std::make_unique<FakeEngineApi>();
        engine = api.get();
        server = std::make_unique<BridgeServer>(configuration, std::move(api));
        server->setReportClock(&clock);
        ASSERT_TRUE(server->start());
    }
    void apply(const std::string &text) {
        server->processBridgingConfigurationContentChange(reinterpret_cast<const unsigned char *>(text.data()),
                                                          text.size());
        server->flushMainQueue();
        server->flushMainQueue();
    }
    // One report, with its command run to the end: by the bridge server's
    // writer (started, one housekeeping pass, stopped) or by the process writer.
    void writeOneReport(bool bridgeServerWriter) {
        if (bridgeServerWriter) {
            startServer();
            housekeep();
            server->flushCommandQueue();
            server->stop();
            server.reset();
        } else {
            ProcessStatusWriter writer("node-7", configuration.statusReport, 0, &clock);
            writer.writeStatusReport(true);
        }
    }

    // One housekeeping pass, finished.
    void housekeep() {
        server->performHousekeeping();
        server->flushMainQueue();
    }
    // The server's report; retried because the one-second timer may keep the
    // queue busy at the moment of asking.
    Json report() {
        Json out;
        EXPECT_TRUE(waitUntil([&] {
            out = Json();
            return server->getReport(out);
        }));
        return out;
    }
    void raiseGroupEvent(TavrixIdExtraCallback TavrixEventCallbacks::*slot, const std::string &id) {
        (engine->callbacks().*slot)(id.c_str(), nullptr);
        server->flushMainQueue();
    }
    void raiseStats(const std::string &id, const std::string &text) {
        engine->callbacks().onGroupStatsReport(id.c_str(), text.c_str(), nullptr);
        server->flushMainQueue();
    }
    Json readReportFile() {
        const std::string text = Utils::readFileToString(configuration.statusReport.fileName.c_str());
        Json parsed = Json::parse(text, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << text;
        EXPECT_EQ(text, parsed.dump()) << "compact, keys in ascending order, no trailing newline";
        return parsed;
    }

    ScopedTempDir dir;
    ManualClock clock;
    ConfigurationObjects::BridgingServerConfiguration configuration;
    FakeEngineApi *engine = nullptr;
    std::unique_ptr<BridgeServer> server;
};

// ---- texts and rates ---------------------------------------------------------

TEST(StatusReportTextTest, TruncateTextKeepsWidth) {
    struct Row {
        std::string text;
        size_t width;
        bool ellipsis;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"abcdef", 6, true, "abcdef"},  {"abcdefg", 6, true, "abc..."}, {"abcdefg", 6, false, "abcdef"},
        {"", 0, true, ""},              {"abcd", 2, true, ".."},       {"abcd", 3, true, "..."},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(truncateText(row.text, row.width, row.ellipsis), row.expected) << row.text << "/" << row.width;
    }
}

TEST(StatusReportTextTest, StateTextsAndRounding) {
    const std::vector<std::pair<int32_t, std::string>> groups = {{-1, "Error"}, {0, "None"},    {1, "OK"},
                                                                 {2, "Creating"}, {3, "Joining"}, {4, "Left"},
                                                                 {5, "Disconnected"}, {6, "Deleted"}, {7, "?"}};
    for (const auto &row : groups) EXPECT_EQ(groupStateText(row.first), row.second) << row.first;
    const std::vector<std::pair<int32_t, std::string>> bridges = {{-1, "Error"}, {0, "None"},    {1, "OK"},
                                                                  {2, "Creating"}, {3, "Deleted"}, {4, "?"}};
    for (const auto &row : bridges) EXPECT_EQ(bridgeStateText(row.first), row.second) << row.first;
    EXPECT_DOUBLE_EQ(roundUpToThousandths(0.0001), 0.001);
    EXPECT_DOUBLE_EQ(roundUpToThousandths(2.5), 2.5);
    EXPECT_DOUBLE_EQ(roundUpToThousandths(0.0), 0.0);
}

TEST(StatusReportRatesTest, FirstUpdateRecordsTimeThenSmooths) {
    StatusReportRates rates;
    rates.update(5000, 0, 40);
    EXPECT_EQ(rates.lastRateUpdateMs, 5000);
    EXPECT_DOUBLE_EQ(rates.opsRate, 0.0);
    EXPECT_EQ(rates.opsCountAtLastRate, 0u);

    // 2 s later; the first update kept no counts, so all 140 ops count.
    rates.update(7000, 4, 140);
    EXPECT_DOUBLE_EQ(rates.opsRate, 70.0);
    EXPECT_DOUBLE_EQ(rates.opsRateEma, 140.0);  // alpha 2 on the first sample
    EXPECT_DOUBLE_EQ(rates.healthCheckRate, 2.0);
    EXPECT_EQ(rates.healthCheckCountAtLastRate, 4u);
    EXPECT_EQ(rates.rateSampleSeconds, 2u);

    rates.update(8000, 4, 150);  // alpha 2 / 3
    EXPECT_DOUBLE_EQ(rates.opsRate, 10.0);
    EXPECT_NEAR(rates.opsRateEma, 140.0 + (10.0 - 140.0) * 2.0 / 3.0, 1e-9);

    rates.update(8000, 4, 151);  // same millisecond: finite
    EXPECT_DOUBLE_EQ(rates.opsRate, 1000.0);

    rates.rateSampleSeconds = StatusReportRates::kMaxSampleSeconds;
    rates.update(9000, 4, 151);
    EXPECT_EQ(rates.rateSampleSeconds, StatusReportRates::kSampleSecondsRestart);
}

// ---- the bridge server's report and writer -----------------------------------

TEST_F(StatusReportTest, BridgeServerWriterWritesAtOnceThenEveryInterval) {
    struct Row {
        int32_t intervalSecs;
        int64_t expectedMs;
    };
    for (const Row row : {Row{10, 10000}, Row{0, 1000}}) {
        SCOPED_TRACE(row.intervalSecs);
        configuration.statusReport.enabled = true;
        configuration.statusReport.intervalSecs = row.intervalSecs;
        std::remove(configuration.statusReport.fileName.c_str());
        startServer();
        housekeep();
        const Json written = readReportFile();
        EXPECT_EQ(keysOf(written), unite(kServerReportKeys, kProcessKeys));
        EXPECT_EQ(written["id"], "node-7");
        EXPECT_EQ(written["version"], "1.264.9127");
        EXPECT_EQ(written["deviceId"], "");
        EXPECT_EQ(written["nsm"], Json::parse(R"({"nodes":[]})"));
        EXPECT_EQ(written["resources"], Json::array());
        EXPECT_EQ(written["healthChecks"]["count"], 0);

        ASSERT_EQ(std::remove(configuration.statusReport.fileName.c_str()), 0);
        clock.advanceMs(row.expectedMs - 1);
        housekeep();
        EXPECT_FALSE(exists(configuration.statusReport.fileName));
        clock.advanceMs(1);
        housekeep();
        EXPECT_TRUE(exists(configuration.statusReport.fileName));
        server->stop();
        server.reset();
    }
}

// The stop writes the report once more, last: every group and bridge the
// daemon ran shows its deleted state (6, 3) instead of 1, and the core is
// not running. Nothing else (no command, no upload) runs for it.
TEST_F(StatusReportTest, TheStopsLastReportSaysTheDaemonStopped) {
    const std::string marker = dir.file("ran");
    configuration.statusReport.enabled = true;
    configuration.statusReport.includeGroupDetail = true;
    configuration.statusReport.includeBridgeDetail = true;
    configuration.statusReport.runCmd = "touch " + Utils::shellQuote(marker);
    startServer();
    apply(document({{"b1", {"g1", "g2"}}}, {{"g1", "one"}, {"g2", "two"}}));
    for (const char *id : {"g1", "g2"}) raiseGroupEvent(&TavrixEventCallbacks::onGroupConnected, id);
    raiseGroupEvent(&TavrixEventCallbacks::onBridgeCreated, "b1");
    clock.advanceMs(10000);  // due, whenever the server's timer wrote the last one
    housekeep();
    server->flushCommandQueue();
    auto states = [](const Json &report, const char *kind) {
        std::vector<int> out;
        for (const Json &item : report[kind]["detail"]) out.push_back(item["state"].get<int>());
        return out;
    };
    const Json running = readReportFile();
    EXPECT_EQ(states(running, "groups"), (std::vector<int>{1, 1}));
    EXPECT_EQ(states(running, "bridges"), (std::vector<int>{1}));
    ASSERT_EQ(std::remove(marker.c_str()), 0);

    server->stop();
    const Json stopped = readReportFile();
    EXPECT_EQ(keysOf(stopped), unite(kServerReportKeys, unite(kProcessKeys, {"bridgeCoreRunning"})));
    EXPECT_EQ(stopped["bridgeCoreRunning"], false);
    EXPECT_EQ(states(stopped, "groups"), (std::vector<int>{6, 6}));
    EXPECT_EQ(states(stopped, "bridges"), (std::vector<int>{3}));
    EXPECT_EQ(stopped["groups"]["count"], 2);
    EXPECT_FALSE(exists(marker));
}

// The bridge server's writer posts each report it wrote, exactly as written.
TEST_F(StatusReportTest, BridgeServerWriterUploadsEachReport) {
    const StandInCertificates issued = StandInCertificates::make();
    HttpStandIn plain;
    HttpStandIn secure(0, HttpStandIn::TlsSetup{&issued.leaf, {}, false});
    ASSERT_TRUE(plain.ok() && secure.ok());
    for (HttpStandIn *collector : {&plain, &secure}) {
        SCOPED_TRACE(collector->url());
        LogCapture capture;
        configuration.statusReport.enabled = true;
        configuration.statusReport.intervalSecs = 1;
        configuration.statusUpload.baseUrl = collector->url("/base/");
        configuration.statusUpload.apiKey = "k1";
        configuration.statusUpload.tls.caCertificates = {issued.ca.certificatePem()};
        startServer();
        for (size_t round = 1; round <= 2; ++round) {
            housekeep();
            const std::string file = Utils::readFileToString(configuration.statusReport.fileName.c_str());
            ASSERT_TRUE(collector->waitForRequests(round));
            EXPECT_EQ(collector->requests().back(),
                      "POST /base/xbs HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: ZuvanTek Systems Tavrix\r\n"
                      "Accept: */*\r\nCache-Control: max-age=0\r\nContent-Type: application/json\r\n"
                      "X-Tavrix-Api-Key: k1\r\nX-Tavrix-Next-Update: 1\r\nContent-Length: " +
                          std::to_string(file.size()) + "\r\n\r\n" + file);
            const std::string ok = "status upload POST ok (http=200, bytes=" + std::to_string(file.size()) + ")";
            EXPECT_TRUE(waitUntil([&] { return capture.has(kLogDebug, "BridgeServer", ok); }));
            clock.advanceMs(1000);
        }
        for (const auto &line : capture.lines()) EXPECT_EQ(line.text.find("k1"), std::string::npos) << line.text;
        server->stop();
        server.reset();
    }
}

// Whatever the collector answers, the file is written and the failure named.
TEST_F(StatusReportTest, FailedUploadsAreLoggedAndLeaveTheFileWritten) {
    HttpStandIn collector;
    ASSERT_TRUE(collector.ok());
    const uint16_t downPort = [] {
        HttpStandIn gone;
        return gone.port();
    }();
    HttpStandInReply http2;
    http2.rawHead = "HTTP/2.0 200 OK\r\n\r\n";
    HttpStandInReply spaceInName;
    spaceInName.rawHead = "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n";
    HttpStandInReply cut;
    cut.rawHead = "HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n";
    cut.body = "{";
    HttpStandInReply oversize;
    oversize.rawHead = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
    struct Case {
        const char *what;
        HttpStandInReply reply;
        bool down;
        const char *status;
        const char *reason;
    };
    const Case cases[] = {
        {"collector down", {}, true, "0", "connect_failure"},
        {"HTTP/2.0", http2, false, "0", "parse_failure"},
        {"name with a space", spaceInName, false, "0", "parse_failure"},
        {"oversize head", oversize, false, "0", "parse_failure"},
        {"cut body", cut, false, "200", "read_failure"},
    };
    configuration.statusReport.enabled = true;
    configuration.statusReport.intervalSecs = 1;
    startServer();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        collector.setReply(c.reply);
        const uint16_t port = c.down ? downPort : collector.port();
        configuration.statusUpload.baseUrl = "http://127.0.0.1:" + std::to_string(port) + "/r";
        server->stop();
        server.reset();
        std::remove(configuration.statusReport.fileName.c_str());
        startServer();
        housekeep();
        const std::string file = Utils::readFileToString(configuration.statusReport.fileName.c_str());
        EXPECT_FALSE(Json::parse(file, nullptr, false).is_discarded());
        const std::string failed = std::string("status upload POST failed (http=") + c.status + ", reason=" +
                                   c.reason + ", bytes=" + std::to_string(file.size()) + ")";
        EXPECT_TRUE(waitUntil([&] { return capture.has(kLogWarning, "BridgeServer", failed); }));
        EXPECT_EQ(Utils::readFileToString(configuration.statusReport.fileName.c_str()), file);
    }
}

TEST_F(StatusReportTest, DetailFlagsShapeTheReport) {
    struct Row {
        bool bridgeDetail;
        bool bridgeGroupDetail;
        bool groupDetail;
    };
    for (const Row row : {Row{false, true, false}, Row{true, false, false}, Row{true, true, true}}) {
        SCOPED_TRACE(testing::Message() << row.bridgeDetail << row.bridgeGroupDetail << row.groupDetail);
        configuration.statusReport.includeBridgeDetail = row.bridgeDetail;
        configuration.statusReport.includeBridgeGroupDetail = row.bridgeGroupDetail;
        configuration.statusReport.includeGroupDetail = row.groupDetail;
        startServer();
        apply(document({{"b2", {"g2", "g1"}}, {"b1", {"g1"}}}, {{"g1", "one"}, {"g2", "two"}}));
        raiseGroupEvent(&TavrixEventCallbacks::onBridgeCreated, "b1");
        const Json r = report();
        EXPECT_EQ(keysOf(r), kServerReportKeys);
        EXPECT_EQ(r["bridges"]["count"], 2);
        EXPECT_EQ(r["groups"]["count"], 2);
        EXPECT_EQ(r["bridges"].contains("detail"), row.bridgeDetail);
        EXPECT_EQ(r["groups"].contains("detail"), row.groupDetail);
        if (row.bridgeDetail) {
            const Json &detail = r["bridges"]["detail"];
            ASSERT_EQ(detail.size(), 2u);
            EXPECT_EQ(detail[0]["id"], "b1");  // ascending id order
            EXPECT_EQ(detail[0]["name"], "b1-name");
            EXPECT_EQ(detail[0]["state"], 1);
            EXPECT_EQ(detail[0]["enabled"], true);
            EXPECT_EQ(detail[0]["active"], true);
            EXPECT_EQ(detail[1].contains("groups"), row.bridgeGroupDetail);
            if (row.bridgeGroupDetail) {
                EXPECT_EQ(detail[1]["groups"], Json::parse(R"(["g2","g1"])"));
            }
        }
        if (row.groupDetail) {
            const Json &g = r["groups"]["detail"][0];
            EXPECT_EQ(keysOf(g), (Keys{"id", "name", "rxTraffic", "state", "txTraffic"}));
            EXPECT_EQ(g["name"], "one");
            EXPECT_EQ(g["rxTraffic"], Json::parse(R"({"bytes":0,"errors":0,"packets":0})"));
        }
        server->stop();
        server.reset();
    }
}

// A writer that dumps the report gets the detail arrays as text, spliced in
// where their markers stand: the text is the compact dump of the report the
// Json road builds, whatever the names hold and as counters change.
TEST_F(StatusReportTest, DetailTextSplicedIntoTheDumpIsTheFullReportsText) {
    struct Row {
        bool bridgeGroupDetail;
        std::string name;
    };
    const std::vector<Row> rows = {{true, "one"}, {false, "q\"uo\\te \xc3\xa9 \t\x01 \xf0\x9f\x93\xbb"}, {true, ""}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        configuration.statusReport.includeBridgeDetail = true;
        configuration.statusReport.includeBridgeGroupDetail = row.bridgeGroupDetail;
        configuration.statusReport.includeGroupDetail = true;
        startServer();
        engine->readsTrafficInPlace = true;
        apply(document({{"b2", {"g2", "g1"}}, {"b1", {"g1"}}}, {{"g1", row.name}, {"g2", "two"}}));
        raiseGroupEvent(&TavrixEventCallbacks::onGroupCreated, "g1");
        raiseGroupEvent(&TavrixEventCallbacks::onBridgeCreated, "b1");
        BridgeServer::ReportDetail detail;
        for (uint64_t packets : {0, 0, 7, 9}) {
            TavrixGroupTraffic traffic{};
            traffic.rxPackets = packets;
            traffic.txBytes = packets * 160;
            engine->traffic["g1"] = traffic;
            Json marked;
            ASSERT_TRUE(waitUntil([&] { return server->getReport(marked, &detail); }));
            EXPECT_TRUE(detail.groupsMarked);
            EXPECT_TRUE(detail.bridgesMarked);
            std::string text = marked.dump(-1, ' ', false, Json::error_handler_t::strict);
            ASSERT_TRUE(BridgeServer::spliceDetail(text, detail));
            const Json spliced = Json::parse(text);
            EXPECT_EQ(text, spliced.dump()) << "compact, keys in ascending order";
            const Json full = report();
            EXPECT_EQ(spliced["groups"], full["groups"]);
            EXPECT_EQ(spliced["bridges"], full["bridges"]);
            EXPECT_EQ(spliced["groups"]["detail"][0]["rxTraffic"]["packets"], packets);
        }
        server->stop();
        server.reset();
    }
}

// A marker found other than exactly once makes the splice refuse (the
// writer then dumps the report built without markers); a name that reads
// like a marker is written as it stands.
TEST_F(StatusReportTest, MarkersAreSplicedOnlyWhenFoundExactlyOnce) {
    const std::string marker = "\x01\x02tavrix.report.groups.detail\x02\x01";
    BridgeServer::ReportDetail detail;
    detail.groupsMarked = true;
    detail.groups = "[]";
    const std::string once = Json{{"a", marker}}.dump();
    for (const std::string &refused : {Json{{"a", "b"}}.dump(), Json{{"a", marker}, {"b", marker}}.dump()}) {
        std::string text = refused;
        EXPECT_FALSE(BridgeServer::spliceDetail(text, detail)) << refused;
    }
    std::string text = once;
    EXPECT_TRUE(BridgeServer::spliceDetail(text, detail));
    EXPECT_EQ(text, R"({"a":[]})");

    configuration.statusReport.enabled = true;
    configuration.statusReport.includeGroupDetail = true;
    startServer();
    apply(document({{"b1", {"g1"}}}, {{"g1", marker}}));
    ProcessStatusWriter writer("node-7", configuration.statusReport, 0, &clock);
    writer.setBridgeServer(server.get(), true);
    ASSERT_TRUE(waitUntil([&] {
        writer.writeStatusReport(true);
        return Utils::readFileToString(configuration.statusReport.fileName.c_str()).find("detail") !=
               std::string::npos;
    }));
    const Json written = readReportFile();
    EXPECT_EQ(written["groups"], report()["groups"]);
    EXPECT_EQ(written["groups"]["detail"][0]["name"], marker);
}

TEST_F(StatusReportTest, GroupStatisticsAreQueriedAndApplied) {
    configuration.statusReport.includeGroupDetail = true;
    startServer();
    apply(document({{"b1", {"g1", "g2"}}}, {{"g1", "one"}, {"g2", "two"}}));
    raiseGroupEvent(&TavrixEventCallbacks::onGroupCreated, "g1");  // g1 joining, g2 still creating
    engine->clearCalls();
    report();
    EXPECT_EQ(engine->argumentsOf("queryGroupStats"), (std::vector<std::string>{"g1"}));

    raiseStats("g1", R"({"groupStats":{"id":"g1","rxTraffic":{"packets":3,"bytes":300,"errors":1},)"
                     R"("txTraffic":{"packets":4,"bytes":400}}})");
    const Json applied = report()["groups"]["detail"][0];
    EXPECT_EQ(applied["rxTraffic"], Json::parse(R"({"bytes":300,"errors":1,"packets":3})"));
    EXPECT_EQ(applied["txTraffic"], Json::parse(R"({"bytes":400,"errors":0,"packets":4})"));

    // None of these changes what is stored.
    const std::vector<std::pair<std::string, std::string>> ignored = {
        {"g1", "not json"},
        {"g1", "[1,2]"},
        {"g1", "{}"},
        {"g1", R"({"groupStats":{"txTraffic":{"packets":9}}})"},
        {"g1", R"({"groupStats":{"rxTraffic":{"packets":"9"}}})"},
        {"g1", R"({"groupStats":{"rxTraffic":{"packets":-9}}})"},
        {"g1", R"({"groupStats":{"rxTraffic":{"packets":9.5}}})"},
        {"g1", R"({"groupStats":[]})"},
        {"g1", ""},
        {"nope", R"({"groupStats":{"rxTraffic":{"packets":9},"txTraffic":{"packets":9}}})"},
    };
    for (const auto &row : ignored) {
        raiseStats(row.first, row.second);
        const Json after = report()["groups"]["detail"][0];
        EXPECT_EQ(after, applied) << row.second;
    }
}

// An engine that can be read in place is read once per report for every
// group past creation, and asked nothing per group; its figures show at once.
TEST_F(StatusReportTest, GroupCountersAreReadInPlaceWhenTheEngineCanBe) {
    configuration.statusReport.includeGroupDetail = true;
    startServer();
    engine->readsTrafficInPlace = true;
    TavrixGroupTraffic g1{};
    g1.rxPackets = 3;
    g1.rxBytes = 300;
    g1.rxErrors = 1;
    g1.txPackets = 4;
    g1.txBytes = 400;
    engine->traffic["g1"] = g1;
    apply(document({{"b1", {"g1", "g2", "g3"}}}, {{"g1", "one"}, {"g2", "two"}, {"g3", "three"}}));
    raiseGroupEvent(&TavrixEventCallbacks::onGroupCreated, "g1");
    raiseGroupEvent(&TavrixEventCallbacks::onGroupCreated, "g3");  // g3 unknown to the engine: left as it was
    engine->clearCalls();
    const Json detail = report()["groups"]["detail"];
    EXPECT_EQ(engine->argumentsOf("readGroupTraffic"), (std::vector<std::string>{"g1,g3"}));
    EXPECT_TRUE(engine->argumentsOf("queryGroupStats").empty());
    ASSERT_EQ(detail.size(), 3u);
    EXPECT_EQ(detail[0]["rxTraffic"], Json::parse(R"({"bytes":300,"errors":1,"packets":3})"));
    EXPECT_EQ(detail[0]["txTraffic"], Json::parse(R"({"bytes":400,"errors":0,"packets":4})"));
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(detail[i]["rxTraffic"], Json::parse(R"({"bytes":0,"errors":0,"packets":0})")) << i;
    }

    // A read that fails falls back to asking per group.
    engine->readsTrafficInPlace = false;
    engine->clearCalls();
    report();
    EXPECT_EQ(engine->argumentsOf("queryGroupStats"), (std::vector<std::string>{"g1", "g3"}));
}

// Each group's engine handle from one read goes back with the next, so the
// engine need not look the id up; a group the engine did not find goes back
// without one.
TEST_F(StatusReportTest, TrafficReadGivesEachGroupItsHandleBack) {
    configuration.statusReport.includeGroupDetail = true;
    startServer();
    engine->readsTrafficInPlace = true;
    TavrixGroupTraffic g1{};
    g1.rxPackets = 1;
    g1.handle = 77;
    engine->traffic["g1"] = g1;
    TavrixGroupTraffic g2{};
    g2.handle = 78;
    engine->traffic["g2"] = g2;
    apply(document({{"b1", {"g1", "g2", "g3"}}}, {{"g1", "one"}, {"g2", "two"}, {"g3", "three"}}));
    for (const char *id : {"g1", "g2", "g3"}) raiseGroupEvent(&TavrixEventCallbacks::onGroupCreated, id);
    report();
    report();
    using Handles = std::map<std::string, uint64_t>;
    EXPECT_EQ(engine->passedHandles(), (Handles{{"g1", 77}, {"g2", 78}, {"g3", 0}}));
    EXPECT_EQ(report()["groups"]["detail"][0]["rxTraffic"]["packets"], 1);

    engine->traffic.erase("g1");
    report();
    report();
    EXPECT_EQ(engine->passedHandles(), (Handles{{"g1", 0}, {"g2", 78}, {"g3", 0}}));
}

// The arrays a writer keeps follow every change of what they show, with two
// writers asking in turn (each keeps its own).
TEST_F(StatusReportTest, KeptDetailArraysFollowEveryChange) {
    configuration.statusReport.includeBridgeDetail = true;
    configuration.statusReport.includeBridgeGroupDetail = true;
    configuration.statusReport.includeGroupDetail = true;
    startServer();
    engine->readsTrafficInPlace = true;
    BridgeServer::ReportDetail first;
    BridgeServer::ReportDetail second;
    auto check = [&](const char *step) {
        SCOPED_TRACE(step);
        for (BridgeServer::ReportDetail *detail : {&first, &second, &first}) {
            Json marked;
            ASSERT_TRUE(waitUntil([&] { return server->getReport(marked, detail); }));
            ASSERT_TRUE(detail->groupsMarked);
            ASSERT_TRUE(detail->bridgesMarked);
            std::string text = marked.dump(-1, ' ', false, Json::error_handler_t::strict);
            ASSERT_TRUE(BridgeServer::spliceDetail(text, *detail));
            const Json spliced = Json::parse(text);
            const Json full = report();
            EXPECT_EQ(spliced["groups"], full["groups"]);
            EXPECT_EQ(spliced["bridges"], full["bridges"]);
        }
    };
    check("empty");
    apply(document({{"b1", {"g1", "g2"}}}, {{"g1", "one"}, {"g2", "two"}}));
    check("configured");
    raiseGroupEvent(&TavrixEventCallbacks::onGroupCreated, "g1");
    raiseGroupEvent(&TavrixEventCallbacks::onBridgeCreated, "b1");
    check("created");
    TavrixGroupTraffic traffic{};
    traffic.rxPackets = 5;
    engine->traffic["g1"] = traffic;
    check("counted");
    apply(document({{"b1", {"g1", "g2"}}, {"b2", {"g3", "g1"}}}, {{"g1", "uno"}, {"g2", "two"}, {"g3", "three"}}));
    check("added and renamed");
    apply(document({{"b2", {"g3"}}}, {{"g3", "three"}}));
    housekeep();
    check("removed");
}

TEST_F(StatusReportTest, ProcessWriterAddsCoreStateAndKeepsItsInterval) {
    struct Row {
        int32_t intervalSecs;
        int64_t expectedMs;
        bool withServer;
    };
    startServer();
    for (const Row row : {Row{10, 10000, true}, Row{0, 1000, false}}) {
        SCOPED_TRACE(row.intervalSecs);
        auto settings = configuration.statusReport;
        settings.enabled = true;
        settings.intervalSecs = row.intervalSecs;
        ProcessStatusWriter writer("node-7", settings, 0, &clock);
        writer.setBridgeServer(row.withServer ? server.get() : nullptr, true);
        std::remove(settings.fileName.c_str());

        // The server's part is left out while its queue is busy: retry until it is in.
        Json written;
        ASSERT_TRUE(waitUntil([&] {
            writer.writeStatusReport(true);
            written = readReportFile();
            return !row.withServer || written.contains("bridges");
        }));
        const Keys expected = unite(row.withServer ? kServerReportKeys : Keys{}, unite(kProcessKeys, {"bridgeCoreRunning"}));
        EXPECT_EQ(keysOf(written), expected);
        EXPECT_EQ(written["bridgeCoreRunning"], true);

        ASSERT_EQ(std::remove(settings.fileName.c_str()), 0);
        clock.advanceMs(row.expectedMs - 1);
        writer.writeStatusReport(false);
        EXPECT_FALSE(exists(settings.fileName));
        clock.advanceMs(1);
        writer.writeStatusReport(false);
        EXPECT_TRUE(exists(settings.fileName));
    }
}

TEST_F(StatusReportTest, ProcessWriterWritesNothingWhenDisabled) {
    for (const bool enabled : {false, true}) {
        auto settings = configuration.statusReport;
        settings.enabled = enabled;
        if (enabled) settings.fileName.clear();
        ProcessStatusWriter writer("node-7", settings, 0, &clock);
        writer.writeStatusReport(true);
        EXPECT_FALSE(exists(configuration.statusReport.fileName));
    }
}

// The report command receives the file name as one argument, whatever it holds.
TEST_F(StatusReportTest, ReportCommandGetsTheFileNameAsOneArgument) {
    const std::string fileName = dir.file("st a'tus.json");
    const std::string argsFile = dir.file("args");
    configuration.statusReport.enabled = true;
    configuration.statusReport.fileName = fileName;
    configuration.statusReport.runCmd = "printf '<%s>' ${fn} > " + Utils::shellQuote(argsFile);
    const std::string launched =
        "launching 'printf '<%s>' " + Utils::shellQuote(fileName) + " > " + Utils::shellQuote(argsFile) + "'";
    for (const bool bridgeServerWriter : {true, false}) {
        SCOPED_TRACE(bridgeServerWriter);
        std::remove(argsFile.c_str());
        LogCapture capture;
        const char *tag = bridgeServerWriter ? "BridgeServer" : "main";
        writeOneReport(bridgeServerWriter);
        EXPECT_EQ(Utils::readFileToString(argsFile.c_str()), "<" + fileName + ">");
        EXPECT_TRUE(capture.has(kLogDebug, tag, launched)) << launched;
    }
}

TEST_F(StatusReportTest, UnwritableFileLogsEveryIntervalAndRunsNoCommand) {
    const std::string marker = dir.file("ran");
    configuration.statusReport.enabled = true;
    configuration.statusReport.intervalSecs = 1;
    configuration.statusReport.fileName = dir.file("missing/status.json");
    configuration.statusReport.runCmd = "touch " + Utils::shellQuote(marker);
    const std::string failure = "failed to write status report to '" + configuration.statusReport.fileName + "'";
    auto failures = [&](LogCapture &capture, const char *tag) {
        int count = 0;
        for (const auto &line : capture.lines()) {
            if (line.level == kLogError && line.tag == tag && line.text == failure) ++count;
        }
        return count;
    };
    {
        LogCapture capture;
        startServer();
        housekeep();
        clock.advanceMs(1000);
        housekeep();
        server->flushCommandQueue();
        EXPECT_EQ(failures(capture, "BridgeServer"), 2);
    }
    {
        LogCapture capture;
        ProcessStatusWriter writer("node-7", configuration.statusReport, 0, &clock);
        writer.writeStatusReport(true);
        clock.advanceMs(1000);
        writer.writeStatusReport(false);
        EXPECT_EQ(failures(capture, "main"), 2);
    }
    EXPECT_FALSE(exists(marker));
}

// Both writers replace the same file while a reader polls it: every read is
// a whole document.
TEST_F(StatusReportTest, ReaderNeverSeesAPartialFile) {
    configuration.statusReport.enabled = true;
    configuration.statusReport.intervalSecs = 1;
    configuration.statusReport.includeGroupDetail = true;
    configuration.statusReport.includeBridgeDetail = true;
    startServer();
    std::vector<std::pair<std::string, std::string>> groups;
    for (int i = 0; i < 200; ++i) groups.emplace_back("group-" + std::to_string(i), "name");
    apply(document({}, groups));
    ProcessStatusWriter writer("node-7", configuration.statusReport, 0, &clock);
    writer.setBridgeServer(server.get(), true);
    writer.writeStatusReport(true);

    constexpr int kWrites = 300;
    std::atomic<int> writersDone{0};
    std::thread processWriter([&] {
        for (int i = 0; i < kWrites; ++i) writer.writeStatusReport(true);
        ++writersDone;
    });
    std::thread serverWriter([&] {
        for (int i = 0; i < kWrites; ++i) {
            clock.advanceMs(1000);
            housekeep();
        }
        ++writersDone;
    });
    int reads = 0;
    int bad = 0;
    while (writersDone.load() < 2) {
        const std::string text = Utils::readFileToString(configuration.statusReport.fileName.c_str());
        const Json parsed = Json::parse(text, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("version")) ++bad;
        ++reads;
    }
    processWriter.join();
    serverWriter.join();
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
    EXPECT_GT(reads, 0);
    EXPECT_FALSE(exists(configuration.statusReport.fileName + ".main.tmp"));
    EXPECT_FALSE(exists(configuration.statusReport.fileName + ".bridgeServer.tmp"));
}

size_t reportDirectoryEntries(const std::string &path) {
    size_t count = 0;
    if (DIR *directory = ::opendir(path.c_str())) {
        while (const dirent *entry = ::readdir(directory)) {
            const std::string name = entry->d_name;
            count += name != "." && name != "..";
        }
        ::closedir(directory);
    }
    return count;
}

// Every probe the health responder reports to the server shows in the
// report's count and rate.
TEST_F(StatusReportTest, HealthProbesAreCountedInTheReport) {
    startServer();
    report();  // the first computation only records the time
    for (int i = 0; i < 3; ++i) server->onExternalHealthCheck();
    clock.advanceMs(1000);
    const Json written = report();
    EXPECT_EQ(written["healthChecks"]["count"], 3);
    EXPECT_DOUBLE_EQ(written["healthChecks"]["rate"].get<double>(), 3.0);
}

// A link planted where a temporary report file could be expected is never
// followed: its target keeps its content, and the report is written whole.
TEST_F(StatusReportTest, TemporaryFilesNeverFollowLinks) {
    configuration.statusReport.enabled = true;
    const std::string &fileName = configuration.statusReport.fileName;
    const std::string victim = dir.file("victim");
    ASSERT_TRUE(writeTextFile(victim, "keep"));
    for (const char *writerName : {"bridgeServer", "main"}) {
        ASSERT_EQ(::symlink(victim.c_str(), (fileName + "." + writerName + ".tmp").c_str()), 0);
    }
    startServer();
    housekeep();
    EXPECT_TRUE(readReportFile().contains("groups"));
    ProcessStatusWriter writer("node-7", configuration.statusReport, 0, &clock);
    writer.writeStatusReport(true);
    EXPECT_TRUE(readReportFile().contains("bridgeCoreRunning"));
    EXPECT_EQ(Utils::readFileToString(victim.c_str()), "keep");
    struct stat info {};
    ASSERT_EQ(::lstat(fileName.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Nothing is left behind but the report, the victim and the planted links.
    EXPECT_EQ(reportDirectoryEntries(dir.path()), 4u);
}

// A secret the report command takes from the environment reaches the command
// but no log line: the command is logged as written.
TEST_F(StatusReportTest, ReportCommandIsLoggedBeforeItsEnvironmentIsExpanded) {
    ScopedEnv secret("TAVRIX_REPORT_TEST_SECRET", "s3cr3t-value");
    const std::string seen = dir.file("seen");
    configuration.statusReport.enabled = true;
    for (const char *runCmd :
         {"echo $@{TAVRIX_REPORT_TEST_SECRET} > ", "no-such-command-$@{TAVRIX_REPORT_TEST_SECRET} > "}) {
        SCOPED_TRACE(runCmd);
        configuration.statusReport.runCmd = runCmd + Utils::shellQuote(seen);
        const bool runs = std::string(runCmd).rfind("echo", 0) == 0;
        for (const bool bridgeServerWriter : {true, false}) {
            SCOPED_TRACE(bridgeServerWriter);
            std::remove(seen.c_str());
            LogCapture capture;
            const char *tag = bridgeServerWriter ? "BridgeServer" : "main";
            writeOneReport(bridgeServerWriter);
            if (runs) {
                EXPECT_EQ(Utils::readFileToString(seen.c_str()), "s3cr3t-value\n");
            }
            EXPECT_TRUE(capture.has(kLogDebug, tag, "launching '" + configuration.statusReport.runCmd + "'"));
            bool failureLogged = false;
            for (const auto &line : capture.lines()) {
                EXPECT_EQ(line.text.find("s3cr3t"), std::string::npos) << line.text;
                failureLogged |= line.level == kLogError && line.tag == tag &&
                                 line.text.find(configuration.statusReport.runCmd) != std::string::npos;
            }
            EXPECT_EQ(failureLogged, !runs);
        }
    }
}

// ---- console views -------------------------------------------------------------

std::string padLeft(const std::string &text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

TEST_F(StatusReportTest, BridgesTableColumnsAndTruncation) {
    startServer();
    const std::string longName(60, 'n');
    const std::string longGroupId = "group-with-a-long-id-0123";
    Json doc = Json::parse(document({{"b1", {"g1", "ghost", longGroupId}}, {"b2", {"g1"}}},
                                    {{"g1", "one"}, {longGroupId, "x"}}));
    doc["bridges"][0]["name"] = longName;
    apply(doc.dump());
    raiseGroupEvent(&TavrixEventCallbacks::onGroupCreated, "g1");
    raiseStats("g1", R"({"groupStats":{"rxTraffic":{"packets":1,"bytes":22,"errors":3},)"
                     R"("txTraffic":{"packets":4444,"bytes":5,"errors":66}}})");

    CapturedOutput out;
    // Printed before the call returns: the console prompts again right after.
    ASSERT_TRUE(server->showBridges(out.file()));
    const std::vector<std::string> lines = out.lines();
    const std::string header = "Bridge/Group" + std::string(54, ' ') + "State" + padLeft("RxPkts", 11) +
                               padLeft("RxBytes", 11) + padLeft("RxErrors", 11) + padLeft("TxPkts", 11) +
                               padLeft("TxBytes", 11) + padLeft("TxErrors", 11);
    const std::string rule = std::string(56, '-') + " " + std::string(14, '-') + " " + std::string(10, '-') + " " +
                             std::string(10, '-') + " " + std::string(10, '-') + " " + std::string(10, '-') + " " +
                             std::string(10, '-') + " " + std::string(10, '-');
    const std::string groupLine = "   " + padLeft("g1", 18) + " " + padLeft("(one)", 34) + " " +
                                  padLeft("Joining", 14) + padLeft("1", 11) + padLeft("22", 11) + padLeft("3", 11) +
                                  padLeft("4444", 11) + padLeft("5", 11) + padLeft("66", 11);
    const std::string bridgeText = ("b1 (" + longName + ")").substr(0, 53) + "...";
    const std::vector<std::string> expected = {
        "",
        "",
        "",
        "",
        "---Bridges--------------",
        header,
        rule,
        bridgeText + " " + padLeft("Creating", 14),
        groupLine,
        "   ghost not found",
        "   " + padLeft("group-with-a-lo...", 18) + " " + padLeft("(x)", 34) + " " + padLeft("Creating", 14) +
            padLeft("0", 11) + padLeft("0", 11) + padLeft("0", 11) + padLeft("0", 11) + padLeft("0", 11) +
            padLeft("0", 11),
        "",
        "b2 (b2-name)" + std::string(56 - 12, ' ') + " " + padLeft("Creating", 14),
        groupLine,
        "",
        "",
    };
    EXPECT_EQ(header.size(), 137u);
    EXPECT_EQ(lines, expected);
}

TEST_F(StatusReportTest, ConfigurationViewRedactsEverySecret) {
    configuration.certStorePasswordHex = "C0FFEE0123";
    configuration.statusUpload.apiKey = "upload-api-key";
    configuration.enginePolicy.timelines.security.key = "-----BEGIN PRIVATE KEY-----secret";
    configuration.nsm.nodes.emplace_back();
    configuration.nsm.nodes[0].id = "n1";
    configuration.nsm.nodes[0].stateMachine.networking.cryptoPassword = "nsm-password";
    startServer();

    CapturedOutput out;
    ASSERT_TRUE(server->showConfiguration(out.file()));
    const std::string text = out.text();
    const std::string banner = "\n---Configuration--------\n\n";
    ASSERT_EQ(text.compare(0, banner.size(), banner), 0) << text;
    const Json shown = Json::parse(text.substr(banner.size()));
    EXPECT_EQ(shown["certStorePasswordHex"], "<redacted>");
    EXPECT_EQ(shown["statusUpload"]["apiKey"], "<redacted>");
    EXPECT_EQ(shown["enginePolicy"]["timelines"]["security"]["key"], "<redacted>");
    EXPECT_EQ(shown["id"], "node-7");
    for (const char *secret : {"C0FFEE0123", "upload-api-key", "BEGIN PRIVATE KEY", "nsm-password"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(text.find("\n    \"bridgingConfigurationFileName\""), std::string::npos) << "indented by 4";
}

// The configuration view is written on the console's thread, never on the
// main queue, which a large configuration printed to a slow terminal would
// hold past its watchdog: a server whose queue does not run prints it all
// the same.
TEST_F(StatusReportTest, ConfigurationViewNeedsNoMainQueue) {
    configuration.id = "unqueued";
    BridgeServer stopped(configuration, std::make_unique<FakeEngineApi>());
    CapturedOutput out;
    ASSERT_TRUE(stopped.showConfiguration(out.file()));
    const std::string text = out.text();
    const std::string banner = "\n---Configuration--------\n\n";
    ASSERT_EQ(text.compare(0, banner.size(), banner), 0) << text;
    EXPECT_EQ(Json::parse(text.substr(banner.size()))["id"], "unqueued");
}

TEST_F(StatusReportTest, StatsViewShowsTheReportOrSaysItIsUnavailable) {
    {
        BridgeServer stopped(configuration, std::make_unique<FakeEngineApi>());
        CapturedOutput out;
        stopped.showStats(out.file());
        EXPECT_EQ(out.text(), "stats unavailable (bridge server busy or not running)\n");
    }
    startServer();
    std::string text;
    const std::string banner = "\n---Stats----------------\n\n";
    ASSERT_TRUE(waitUntil([&] {
        CapturedOutput out;
        server->showStats(out.file());
        text = out.text();
        return text.compare(0, banner.size(), banner) == 0;
    }));
    const Json shown = Json::parse(text.substr(banner.size()));
    EXPECT_EQ(keysOf(shown), kServerReportKeys);
    EXPECT_EQ(text.substr(banner.size(), 15), "{\n    \"bridges\"");
}

}  // namespace
