// Reconciling an unchanged bridging document of 1,000 bridges and 2,000
// groups (read, bindings, comparison with the kept records, the housekeeping
// pass that finds nothing to do) against a bare parse of the same document
// and a compact serialisation of its records. Target: the reconciliation
// takes at most twice the bare work; compare the two real times. The same
// document with every bridge bound to an NSM resource that a scripted
// election reports owned here: at most 1.2 times the unbound reconciliation.

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bridge/bridge_server.h"
#include "bridge/fake_engine_api.h"
#include "bridging_document.h"
#include "config/bridging_configuration.h"
#include "support/scripted_state_machine.h"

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

// The document with bridge i bound to resource "R<i>" in domain "d1".
const std::string &boundDocument() {
    static const std::string text = [] {
        nlohmann::json doc = nlohmann::json::parse(document());
        size_t index = 0;
        for (auto &bridge : doc["bridges"]) {
            bridge["nsmResource"] = {{"id", "R" + std::to_string(index++)}, {"domainId", "d1"}};
        }
        return doc.dump();
    }();
    return text;
}

void reconcileUnchanged(benchmark::State &state, const std::string &text, bool bound) {
    ConfigurationObjects::BridgingServerConfiguration configuration;
    configuration.mode = ConfigurationObjects::BridgingServerConfiguration::modeMultistream;
    configuration.configurationCheckSignalName.clear();
    configuration.internals.watchdog.enabled = false;
    if (bound) {
        ConfigurationObjects::NsmNode node;
        node.id = "n1";
        node.domainId = "d1";
        node.stateMachine.networking.address = "239.8.8.1";
        node.stateMachine.networking.port = 45881;
        configuration.nsm.nodes.push_back(node);
    }
    auto api = std::make_unique<FakeEngineApi>();
    FakeEngineApi *engine = api.get();
    BridgeServer server(configuration, std::move(api), [](const std::string &nodeId) {
        auto machine = std::make_unique<ScriptedStateMachine>(nodeId);
        machine->activeOnRegister = true;
        return machine;
    });
    if (!server.start()) {
        state.SkipWithError("server did not start");
        return;
    }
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
    if (bound && server.bridgeEntries().size() != static_cast<size_t>(kBridges)) {
        state.SkipWithError("not every bound bridge runs");
    }
    server.stop();
}

void BM_ReconcileUnchangedDocument(benchmark::State &state) { reconcileUnchanged(state, document(), false); }
BENCHMARK(BM_ReconcileUnchangedDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReconcileUnchangedBoundDocument(benchmark::State &state) { reconcileUnchanged(state, boundDocument(), true); }
BENCHMARK(BM_ReconcileUnchangedBoundDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
