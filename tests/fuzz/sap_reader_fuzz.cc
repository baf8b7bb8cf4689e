// Feeds arbitrary datagrams to the SAP reader of one long-lived discovery
// manager: the discovered-group table never passes its cap. Inputs whose
// first byte is odd are wrapped into a well-formed advert (with a valid
// digest) so that the group lines themselves are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "discovery/discovery_manager.h"
#include "discovery_fuzz_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    DiscoveryManager &manager = fuzzDiscoveryManager();
    if (size > 0 && (data[0] & 1) != 0) {
        std::vector<std::string> lines;
        std::string line;
        for (size_t i = 1; i < size; ++i) {
            if (data[i] == '\n') {
                lines.push_back(line);
                line.clear();
            } else if (data[i] != '\r' && data[i] != 0) {
                line += static_cast<char>(data[i]);
            }
        }
        lines.push_back(line);
        const std::string sdp = DiscoveryManager::buildSdpText(
            lines, "fuzz", "tool", ConfigurationObjects::DiscoverySap::kDefaultDigestMarker);
        const std::vector<uint8_t> packet = DiscoveryManager::buildSapPacket(sdp, "224.2.127.254");
        manager.processSapDatagram(packet.data(), packet.size());
    } else {
        manager.processSapDatagram(data, size);
    }
    if (manager.discoveredGroupCount() > DiscoveryManager::kMaxDiscoveredGroups) abort();
    return 0;
}
