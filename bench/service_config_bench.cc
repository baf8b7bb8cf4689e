// Read + write of a full service configuration (engine policy with the
// built-in payload map, two NSM nodes) against a plain parse + dump of the
// same text by the JSON library. Target: the record path reaches at least
// 0.4x the library's rate; compare the items_per_second of the two.

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "config/bridging_server_configuration.h"

namespace {

using ConfigurationObjects::BridgingServerConfiguration;
using ConfigurationObjects::NsmNode;

NsmNode sampleNode(const char *id, const char *domain, const char *address) {
    NsmNode node;
    node.id = id;
    node.name = std::string("node ") + id;
    node.domainId = domain;
    node.multicastInterfaceName = "eth0";
    node.stateMachine.id = id;
    node.stateMachine.networking.address = address;
    node.stateMachine.networking.port = 8513;
    node.stateMachine.networking.cryptoPassword = "0A0B0C0D";
    node.stateMachine.resources.resize(2);
    node.stateMachine.resources[0].id = "bridge-a";
    node.stateMachine.resources[1].id = "bridge-b";
    node.stateMachine.resources[1].priority = 5;
    node.scripts.beforeActive = "/usr/local/bin/check-active";
    node.cot.useCot = true;
    node.cot.uid = std::string("uid-") + id;
    node.cot.lat = "51.5";
    node.cot.lon = "-0.12";
    node.periodics.resize(1);
    node.periodics[0].id = "tokens";
    node.periodics[0].command = "/usr/local/bin/tokens";
    node.electionGate.enabled = true;
    node.electionGate.runCmd = "/usr/local/bin/gate";
    node.statusReport.enabled = true;
    node.statusReport.fileName = "/var/lib/nsm-${id}.json";
    return node;
}

std::string sampleText() {
    BridgingServerConfiguration config;
    config.id = "bridge-service-1";
    config.mode = BridgingServerConfiguration::modeMixedStream;
    config.bridgingConfigurationFileName = "/etc/tavrix/bridging.json";
    config.statusReport.enabled = true;
    config.statusReport.fileName = "/var/lib/tavrix/status.json";
    config.externalHealthCheckResponder.listenPort = 8080;
    config.certStoreFileName = "/etc/tavrix/certstore";
    config.certStorePasswordHex = "00112233445566778899";
    config.statusUpload.baseUrl = "https://status.example/upload";
    config.statusUpload.apiKey = "api-key";
    config.enginePolicy.dataDirectory = "/var/lib/tavrix";
    config.enginePolicy.security.certificate.certificate = "@certstore://engine";
    config.enginePolicy.security.certificate.key = "@certstore://engine";
    config.enginePolicy.security.caCertificates = {"@certstore://ca-1", "@certstore://ca-2"};
    config.enginePolicy.networking.defaultNic = "eth0";
    config.enginePolicy.discovery.ssdp.address.address = "255.255.255.255";
    config.enginePolicy.discovery.ssdp.address.port = 1900;
    config.enginePolicy.discovery.sap.address.address = "224.2.127.254";
    config.enginePolicy.discovery.sap.address.port = 9875;
    config.enginePolicy.audio.registry.inputs.resize(2);
    config.enginePolicy.audio.registry.inputs[0].hardwareId = "-1";
    config.enginePolicy.audio.registry.inputs[0].isDefault = true;
    config.enginePolicy.audio.registry.inputs[1].hardwareId = "0";
    config.enginePolicy.audio.registry.inputs[1].name = "Microphone";
    config.enginePolicy.rtpMap = ConfigurationObjects::builtInRtpMap();
    config.nsm.nodes.push_back(sampleNode("node-a", "domain-a", "239.10.10.1"));
    config.nsm.nodes.push_back(sampleNode("node-b", "domain-b", "239.10.10.2"));
    return config.serialize();
}

void BM_ServiceConfigurationReadWrite(benchmark::State &state) {
    const std::string text = sampleText();
    BridgingServerConfiguration config;
    for (auto _ : state) {
        if (!config.deserialize(text.c_str())) {
            state.SkipWithError("sample did not read");
            break;
        }
        std::string written = config.serialize();
        benchmark::DoNotOptimize(written);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ServiceConfigurationReadWrite);

void BM_JsonLibraryParseDump(benchmark::State &state) {
    const std::string text = sampleText();
    for (auto _ : state) {
        nlohmann::json json = nlohmann::json::parse(text);
        std::string written = json.dump();
        benchmark::DoNotOptimize(written);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonLibraryParseDump);

} // namespace

BENCHMARK_MAIN();
