// Feeds arbitrary group, bridge and discovered asset texts into the Engine's
// creation tasks, with groups and relay links that accept everything, then
// deletes whatever was made. The first byte chooses the entry point. The
// engine stays across inputs (starting one costs far more than an input);
// deleting what an input made leaves it as the next input expects.
#include <cstddef>
#include <cstdint>
#include <string>

#include "accepting_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Engine *engine = fuzz_engine::makeEngine();
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        engine->createGroup(text.c_str());
        break;
    case 1:
        engine->createBridge(text.c_str());
        break;
    default:
        static_cast<IDiscoveryListener *>(engine)->onGroupAssetDiscovered("asset", text.c_str());
        break;
    }
    engine->engineMainQ().submitAndWait("fuzz", [] {});
    engine->engineMainQ().submitAndWait("fuzz", [] {
        engine->deleteAllBridgesForStop();
        engine->deleteAllGroupsForStop();
    });
    return 0;
}
