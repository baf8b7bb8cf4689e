// Feeds arbitrary text to the bridging document loader (records and NSM
// bindings, resolved against two configured nodes). Any crash, sanitizer
// report or escaping exception is a finding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/bridging_document_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::vector<ConfigurationObjects::NsmNode> nodes = [] {
        std::vector<ConfigurationObjects::NsmNode> list(2);
        list[0].id = "n1";
        list[0].domainId = "d1";
        list[1].id = "n2";
        list[1].domainId = "d2";
        return list;
    }();
    const std::string text(reinterpret_cast<const char *>(data), size);
    ConfigurationObjects::BridgingConfiguration configuration;
    NsmBindings bindings;
    if (BridgingDocumentLoader::load(text, nodes, configuration, bindings)) {
        for (const auto &bridge : configuration.bridges) (void)bridge.serialize(-1);
        for (const auto &group : configuration.groups) (void)group.serialize(-1);
    }
    return 0;
}
