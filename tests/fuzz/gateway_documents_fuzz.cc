// One input split at zero bytes into two documents: the first goes to the
// Vennoril translator, both to the Trellisware translator. A failure leaves
// no assets; every Trellisware asset has a 32-digit id as owner and group id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "discovery/gateway_configuration.h"
#include "input_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<std::string> documents = fuzz_input::fields(data, size, 2);
    std::vector<ConfigurationObjects::TalkgroupAsset> assets;
    if (!parseVennorilConfiguration(assets, documents[0]) && !assets.empty()) abort();
    if (!TrelliswareConfiguration::buildAssets(assets, documents[0], documents[1])) {
        if (!assets.empty()) abort();
        return 0;
    }
    for (const ConfigurationObjects::TalkgroupAsset &asset : assets) {
        if (asset.owner.size() != 32 || asset.group.id != asset.owner) abort();
    }
    return 0;
}
