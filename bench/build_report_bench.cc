// The bridge server's status report with 1,000 bridges and 2,000 groups and
// every detail flag on (the statistics queries included), against building
// the same document straight from plain arrays. Target: the report takes at
// most 1.5 times the plain build; compare the two real times.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bridge/bridge_server.h"
#include "bridge/fake_engine_api.h"

namespace {

using Json = nlohmann::json;

// Both benchmarks loop up to this bound, so the server's report and the plain document have the
// same number of rows: 1,000 bridges and, with an "a" and a "b" group for each, 2,000 groups.
constexpr int kBridges = 1000;

// Side 'a' and index 7 give "group-a-7". The configuration document and the group-created
// callbacks both get their ids here, so an id reported as created matches one in the document.
std::string groupId(char side, int i) { return std::string("group-") + side + "-" + std::to_string(i); }

// Builds the configuration text the server is fed: bridge i joins group-a-i and group-b-i, and
// both groups share one address and port. Ports run from 5000 to 5999.
std::string makeDocument() {
    Json doc;
    doc["bridges"] = Json::array();
    doc["groups"] = Json::array();
    for (int i = 0; i < kBridges; ++i) {
        const std::string a = groupId('a', i);
        const std::string b = groupId('b', i);
        // The inner {a, b} becomes a JSON array, because its elements are plain strings; the
        // library makes an object only when every element is itself a pair that starts with a
        // string.
        doc["bridges"].push_back(
            {{"id", "bridge-" + std::to_string(i)}, {"name", "Bridge " + std::to_string(i)}, {"groups", {a, b}}});
        for (const std::string &id : {a, b}) {
            doc["groups"].push_back({{"id", id},
                                     {"name", id},
                                     {"type", 1},
                                     {"rx", {{"address", "239.1.2.3"}, {"port", 5000 + i}}},
                                     {"tx", {{"address", "239.1.2.3"}, {"port", 5000 + i}}}});
        }
    }
    return doc.dump();
}

// The fake, without recording the statistics queries of every report.
class QuietEngineApi : public FakeEngineApi {
public:
    int32_t queryGroupStats(const std::string &) override { return 0; }
};

void BM_BuildReport(benchmark::State &state) {
    ConfigurationObjects::BridgingServerConfiguration configuration;
    // All settings are made before the server is constructed from this configuration. The three
    // detail flags below decide how much work each report is, so switching one off makes the
    // comparison with the plain build meaningless.
    configuration.mode = ConfigurationObjects::BridgingServerConfiguration::modeMultistream;
    configuration.configurationCheckSignalName.clear();
    configuration.internals.watchdog.enabled = false;
    configuration.statusReport.includeGroupDetail = true;
    configuration.statusReport.includeBridgeDetail = true;
    configuration.statusReport.includeBridgeGroupDetail = true;
    auto api = std::make_unique<QuietEngineApi>();
    // Taken before the move, which leaves api empty. The pointer is needed later to raise engine
    // callbacks, and it is usable only as long as the server keeps the object.
    QuietEngineApi *engine = api.get();
    BridgeServer server(configuration, std::move(api));
    if (!server.start()) {
        state.SkipWithError("server did not start");
        return;
    }
    const std::string text = makeDocument();
    // The length is passed along with the pointer, and text stays alive until the function
    // returns, well past the two flushes that follow.
    server.processBridgingConfigurationContentChange(reinterpret_cast<const unsigned char *>(text.data()),
                                                     text.size());
    server.flushMainQueue();
    server.flushMainQueue();
    // Every group joining, so that every report asks for its statistics.
    for (int i = 0; i < kBridges; ++i) {
        // The id is a temporary string that lives only until this call returns, so the pointer is
        // good just for the duration of the callback.
        for (char side : {'a', 'b'}) engine->callbacks().onGroupCreated(groupId(side, i).c_str(), nullptr);
    }
    server.flushMainQueue();

    for (auto _ : state) {
        // A fresh value for each round, so building and freeing the report are both timed, as in
        // the plain benchmark. Rounds spent being refused count towards the time as well.
        Json report;
        // Refused only while the one-second timer's pass runs; ask again.
        while (!server.getReport(report)) {
        }
        benchmark::DoNotOptimize(report);
    }
    server.stop();
}
// Real time includes waiting and work done on other threads, which the default CPU time of the
// benchmark's own thread would leave out.
BENCHMARK(BM_BuildReport)->Unit(benchmark::kMillisecond)->UseRealTime();

struct PlainGroup {
    std::string id;
    std::string name;
    int32_t state;
    // Counter order is packets, bytes, errors; plainTraffic relies on these positions.
    uint64_t rx[3];
    uint64_t tx[3];
};

struct PlainBridge {
    std::string id;
    std::string name;
    int32_t state;
    bool active;
    bool enabled;
    std::vector<std::string> groups;
};

// Taking the array by reference fixes its length at three. Counters {10, 1600, 2} become bytes
// 1600, errors 2, packets 10.
Json plainTraffic(const uint64_t (&counters)[3]) {
    return Json{{"bytes", counters[1]}, {"errors", counters[2]}, {"packets", counters[0]}};
}

void BM_PlainArrays(benchmark::State &state) {
    std::vector<PlainGroup> groups;
    std::vector<PlainBridge> bridges;
    // The arrays are filled before timing starts, so the loop below measures only the turning of
    // ready data into JSON.
    for (int i = 0; i < kBridges; ++i) {
        const std::string a = groupId('a', i);
        const std::string b = groupId('b', i);
        bridges.push_back({"bridge-" + std::to_string(i), "Bridge " + std::to_string(i), 2, true, true, {a, b}});
        groups.push_back({a, a, 3, {0, 0, 0}, {0, 0, 0}});
        groups.push_back({b, b, 3, {0, 0, 0}, {0, 0, 0}});
    }
    for (auto _ : state) {
        Json report;
        // The top-level fields hold constants. Their values don't matter to the timing; they are
        // there so that the document has these keys, and nearly all the cost lies in the 3,000
        // detail rows.
        report["deviceId"] = "";
        report["hostName"] = "host";
        report["systemCpuLoad"] = 0.0;
        report["healthChecks"] = Json{{"count", 0}, {"rate", 0.0}, {"rateEma", 0.0}};
        report["queue"] = Json{{"avgExecNanos", 1},  {"lowPriorityQueueDepth", 0},  {"lowPriorityQueueFailures", 0},
                               {"lowPriorityQueueMaxDepth", 0}, {"maxExecNanos", 1}, {"minExecNanos", 1},
                               {"normalPriorityQueueDepth", 0}, {"normalPriorityQueueFailures", 0},
                               {"normalPriorityQueueMaxDepth", 0},
                               {"ops", Json{{"count", 1}, {"rate", 0.0}, {"rateEma", 0.0}}},
                               {"spuriousWakeups", 0},   {"wakeUps", 1}};
        Json groupDetail = Json::array();
        for (const PlainGroup &g : groups) {
            groupDetail.push_back(Json{{"id", g.id},
                                       {"name", g.name},
                                       {"rxTraffic", plainTraffic(g.rx)},
                                       {"state", g.state},
                                       {"txTraffic", plainTraffic(g.tx)}});
        }
        // Moving the detail array hands over its 2,000 rows; without the move the whole array
        // would be copied, and the plain build would look slower than it is.
        report["groups"] = Json{{"count", groups.size()}, {"detail", std::move(groupDetail)}};
        Json bridgeDetail = Json::array();
        for (const PlainBridge &b : bridges) {
            bridgeDetail.push_back(Json{{"active", b.active},
                                        {"enabled", b.enabled},
                                        {"groups", b.groups},
                                        {"id", b.id},
                                        {"name", b.name},
                                        {"state", b.state}});
        }
        report["bridges"] = Json{{"count", bridges.size()}, {"detail", std::move(bridgeDetail)}};
        report["nsm"] = Json{{"nodes", Json::array()}};
        report["resources"] = Json::array();
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(BM_PlainArrays)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
