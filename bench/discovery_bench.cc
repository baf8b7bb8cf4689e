// The discovery readers against the bare work they cannot avoid, in the same
// run:
//  - a 10-group SAP advert through the reader, against SHA-256 of the marker
//    and the lines, the line split and each group's JSON (target: at most 2x);
//  - a known device's NOTIFY through the SSDP reader, against
//    Utils::parseHttpHeaders of the same text (target: at most 1.5x).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "config/discovered_records.h"
#include "discovery/discovery_manager.h"
#include "discovery/i_discovery_listener.h"
#include "http/http_parser.h"
#include "shared/digester.h"

namespace {

class NullListener : public IDiscoveryListener {
public:
    void onGroupAssetDiscovered(const char *, const char *) override {}
    void onGroupAssetRediscovered(const char *, const char *) override {}
    void onGroupAssetUndiscovered(const char *, const char *) override {}
    void onGroupDiscovered(const char *, const char *) override {}
    void onGroupRediscovered(const char *, const char *) override {}
    void onGroupUndiscovered(const char *, const char *) override {}
    void onForwardVennorilQueryToActiveDiscoveryManager(const char *) override {}
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char *, const char *) override {}
};

const char *kMarker = ConfigurationObjects::DiscoverySap::kDefaultDigestMarker;

std::vector<std::string> tenGroupLines() {
    std::vector<std::string> lines;
    for (int i = 0; i < 10; ++i) {
        lines.push_back(DiscoveryManager::groupLine("GROUP-" + std::to_string(i), 1, "239.1.1." + std::to_string(i),
                                                    5000 + i, "239.1.1." + std::to_string(i), 5000 + i));
    }
    return lines;
}

const std::vector<uint8_t> &tenGroupAdvert() {
    static const std::vector<uint8_t> packet = DiscoveryManager::buildSapPacket(
        DiscoveryManager::buildSdpText(tenGroupLines(), "NODE-1", "Tavrix Engine 1.0", kMarker), "224.2.127.254");
    return packet;
}

void BM_SapReaderTenGroups(benchmark::State &state) {
    NullListener listener;
    auto *manager = new DiscoveryManager();
    manager->addRef();
    manager->setListener(&listener);
    const std::vector<uint8_t> &packet = tenGroupAdvert();
    for (auto _ : state) manager->processSapDatagram(packet.data(), packet.size());
    manager->release();
}
BENCHMARK(BM_SapReaderTenGroups);

// What any reader must do: split the lines, digest them, render each group.
void BM_SapBareWorkTenGroups(benchmark::State &state) {
    const std::vector<uint8_t> &packet = tenGroupAdvert();
    const std::string sdp(packet.begin() + 38, packet.end());
    for (auto _ : state) {
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < sdp.size()) {
            const size_t end = sdp.find("\r\n", start);
            lines.push_back(sdp.substr(start, end - start));
            start = end + 2;
        }
        Crypto::Digester digester;
        digester.init();
        digester.update(kMarker, 38);
        for (size_t i = 0; i + 1 < lines.size(); ++i) digester.update(lines[i].data(), lines[i].size());
        digester.finish();
        for (int i = 0; i < 10; ++i) {
            ConfigurationObjects::TavrixDiscoveredGroup group;
            group.id = "GROUP-" + std::to_string(i);
            group.type = 1;
            group.rx.address = "239.1.1." + std::to_string(i);
            group.rx.port = 5000 + i;
            group.tx = group.rx;
            benchmark::DoNotOptimize(group.serialize(-1));
        }
        benchmark::DoNotOptimize(digester.getHexDigest());
    }
}
BENCHMARK(BM_SapBareWorkTenGroups);

const std::string kNotify =
    "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
    "LOCATION: http://192.0.2.10:8080/thing\r\nNT: urn:vennoril:device\r\nNTS: ssdp:alive\r\n"
    "SERVER: gateway/1.0\r\nX-VENNORIL-ID: device-0001\r\nX-VENNORIL-CV: 7\r\n\r\n";

// A device already known at the same version: the reader only renews it.
void BM_SsdpReaderKnownDevice(benchmark::State &state) {
    NullListener listener;
    auto *manager = new DiscoveryManager();
    manager->addRef();
    manager->setListener(&listener);
    const auto *bytes = reinterpret_cast<const uint8_t *>(kNotify.data());
    // Heard from the address its location names, as a device's own notice.
    sockaddr_in device{};
    device.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.10", &device.sin_addr);
    const auto *sender = reinterpret_cast<const uint8_t *>(&device);
    manager->processSsdpDatagram(bytes, kNotify.size(), sender, sizeof(device));
    for (auto _ : state) manager->processSsdpDatagram(bytes, kNotify.size(), sender, sizeof(device));
    manager->release();
}
BENCHMARK(BM_SsdpReaderKnownDevice);

void BM_SsdpBareHeaderParse(benchmark::State &state) {
    const size_t lineEnd = kNotify.find("\r\n") + 2;
    for (auto _ : state) {
        Utils::HttpHeaderField fields[64];
        size_t count = 64;
        benchmark::DoNotOptimize(
            Utils::parseHttpHeaders(kNotify.data() + lineEnd, kNotify.size() - lineEnd, fields, count, 0));
        benchmark::DoNotOptimize(fields);
    }
}
BENCHMARK(BM_SsdpBareHeaderParse);

}  // namespace

BENCHMARK_MAIN();
