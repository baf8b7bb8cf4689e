// Read + write of a full service configuration (engine policy with the
// built-in payload map, two NSM nodes) against a plain parse + dump of the
// same text by the JSON library. Target: the record path reaches at least
// 0.4x the library's rate; compare the items_per_second of the two.
//
// BM_ServiceConfigurationLoad loads a file as the daemon does at its start
// (ServiceConfigurationLoader::loadConfiguration and the identity hash of
// the instance lock, in one call where the loader gives the hash): the
// sample above grown with CA certificates in the engine policy (a large
// certificate store) and named audio devices (many entries) to at least 4
// and 64 MiB (4.4 and 70.2 MB; "file_bytes" says). The file is written once, to the folder in
// TMPDIR (else /tmp), and read from the page cache; SERVICE_CONFIG_BENCH_FILE
// names a file to load instead. A logger that drops its lines stands for the
// daemon's, at its default level (info), so that what runs only for a
// logger (the audit's findings) runs too. Built from the same source at an
// older commit, it gives that commit's load.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bridge/service_configuration_loader.h"
#include "config/bridging_server_configuration.h"
#include "foundation/i_logger.h"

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

BridgingServerConfiguration sampleConfiguration() {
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
    return config;
}

std::string sampleText() { return sampleConfiguration().serialize(); }

// A certificate's PEM text, about 1.7 KB, told from the others by its number.
std::string pemCertificate(size_t number) {
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    const std::string line = "MIIE" + std::to_string(number) + std::string(60, 'A');
    for (int i = 0; i < 26; ++i) {
        pem += line.substr(0, 64) + "\n";
    }
    return pem + "-----END CERTIFICATE-----\n";
}

// The sample with CA certificates and named audio devices, about half each,
// until the text holds at least `bytes`.
std::string grownText(size_t bytes) {
    BridgingServerConfiguration config = sampleConfiguration();
    auto &security = config.enginePolicy.security;
    auto &devices = config.enginePolicy.namedAudioDevices.inputs;
    size_t size = sampleText().size();
    while (size < bytes) {
        std::string pem = pemCertificate(security.caCertificates.size());
        size += pem.size() + 4;
        security.caCertificates.push_back(std::move(pem));
        for (int i = 0; i < 8; ++i) {
            ConfigurationObjects::NamedAudioDevice device;
            const std::string n = std::to_string(devices.size());
            device.name = "Headset " + n;
            device.manufacturer = "Maker";
            device.model = "Model " + n;
            device.id = "hw:" + n;
            device.serialNumber = "SN" + n;
            device.type = "usb";
            size += 120 + 4 * n.size();
            devices.push_back(std::move(device));
        }
    }
    return config.serialize();
}

// The daemon's logger at its default level, writing nothing.
class DroppingLogger : public ILogger {
public:
    DroppingLogger() { setLevel(kLogInfo); }
    void debug(const char *, const char *, ...) override {}
    void info(const char *, const char *, ...) override {}
    void warning(const char *, const char *, ...) override {}
    void error(const char *, const char *, ...) override {}
    void fatal(const char *, const char *, ...) override {}
};

std::string givenFile() {
    const char *given = std::getenv("SERVICE_CONFIG_BENCH_FILE");
    return given != nullptr ? given : "";
}

std::string configurationFile(size_t bytes) {
    if (!givenFile().empty()) {
        return givenFile();
    }
    const char *folder = std::getenv("TMPDIR");
    const std::string path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                             "/service_config_bench." + std::to_string(getpid()) + "." + std::to_string(bytes) +
                             ".json";
    const std::string text = grownText(bytes);
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return {};
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !written) {
        std::remove(path.c_str());
        return {};
    }
    return path;
}

// The load and the instance lock's hash as the daemon makes them: in one
// call where the loader gives the hash, else (an older commit) the hash
// after the load.
template <class Loader>
auto loadAsTheDaemonDoes(const std::string &path, BridgingServerConfiguration &config, std::string &hash, int)
    -> decltype(Loader::loadConfiguration(nullptr, config, nullptr, nullptr, nullptr, &hash)) {
    return Loader::loadConfiguration(path.c_str(), config, nullptr, nullptr, nullptr, &hash);
}

template <class Loader>
bool loadAsTheDaemonDoes(const std::string &path, BridgingServerConfiguration &config, std::string &hash, long) {
    if (!Loader::loadConfiguration(path.c_str(), config, nullptr, nullptr, nullptr)) {
        return false;
    }
    hash = Loader::configurationHash(config);
    return true;
}

void BM_ServiceConfigurationLoad(benchmark::State &state) {
    const std::string path = configurationFile(static_cast<size_t>(state.range(0)) << 20);
    if (path.empty()) {
        state.SkipWithError("cannot write the file");
        return;
    }
    static DroppingLogger logger;
    ILogger *previous = processLogger.exchange(&logger);
    for (auto _ : state) {
        BridgingServerConfiguration config;
        std::string hash;
        if (!loadAsTheDaemonDoes<ServiceConfigurationLoader>(path, config, hash, 0)) {
            state.SkipWithError("the file did not load");
            break;
        }
        benchmark::DoNotOptimize(hash);
    }
    FILE *file = std::fopen(path.c_str(), "rb");
    long size = 0;
    if (file != nullptr && std::fseek(file, 0, SEEK_END) == 0) {
        size = std::ftell(file);
    }
    if (file != nullptr) {
        std::fclose(file);
    }
    processLogger.store(previous);
    if (givenFile().empty()) {
        std::remove(path.c_str());
    }
    state.counters["file_bytes"] = static_cast<double>(size);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_ServiceConfigurationLoad)->Arg(4)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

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
