// Reconciling an unchanged bridging document of 1,000 bridges and 2,000
// groups (read, bindings, comparison with the kept records, the housekeeping
// pass that finds nothing to do) against a bare parse of the same document
// and a compact serialisation of its records. Target: the reconciliation
// takes at most twice the bare work; compare the two real times.

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bridge/bridge_server.h"
#include "bridge/fake_engine_api.h"
#include "bridging_document.h"
#include "config/bridging_configuration.h"

namespace {

constexpr int kBridges = 1000;

const std::string &document() {
    static const std::string text = makeBridgingDocument(kBridges);
    return text;
}

void BM_BareParseAndSerialise(benchmark::State &state) {
    const std::string &text = document();
    for (auto _ : state) {
        ConfigurationObjects::BridgingConfiguration configuration;
        configuration.deserialize(text.c_str());
        size_t bytes = 0;
        for (const auto &bridge : configuration.bridges) bytes += bridge.serialize(-1).size();
        for (const auto &group : configuration.groups) bytes += group.serialize(-1).size();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_BareParseAndSerialise)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReconcileUnchangedDocument(benchmark::State &state) {
    ConfigurationObjects::BridgingServerConfiguration configuration;
    configuration.mode = ConfigurationObjects::BridgingServerConfiguration::modeMultistream;
    configuration.configurationCheckSignalName.clear();
    configuration.internals.watchdog.enabled = false;
    auto api = std::make_unique<FakeEngineApi>();
    FakeEngineApi *engine = api.get();
    BridgeServer server(configuration, std::move(api));
    if (!server.start()) {
        state.SkipWithError("server did not start");
        return;
    }
    const std::string &text = document();
    auto reconcile = [&] {
        server.processBridgingConfigurationContentChange(reinterpret_cast<const unsigned char *>(text.data()),
                                                         text.size());
        server.flushMainQueue();
        server.flushMainQueue();
    };
    reconcile();
    engine->clearCalls();
    for (auto _ : state) {
        reconcile();
    }
    if (!engine->topologyCalls().empty()) state.SkipWithError("an unchanged document reached the engine");
    server.stop();
}
BENCHMARK(BM_ReconcileUnchangedDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
