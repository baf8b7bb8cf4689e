// Feeds arbitrary texts into the Engine's platform change notice and presence
// descriptor update, with one presence group in the table so that a readable
// descriptor reaches a group. The first byte chooses the entry point. The
// engine and its presence group stay across inputs (starting an engine costs
// far more than an input), so a descriptor an input made known may still be
// known to the next.
#include <cstddef>
#include <cstdint>
#include <string>

#include "accepting_engine.h"

namespace {

Engine *makeEngine() {
    Engine *engine = fuzz_engine::makeEngine();
    engine->createGroup(R"({"id":"P","type":2})");
    engine->createGroup(R"({"id":"R","type":3,"zuvanpoints":[{"host":{"address":"h","port":1}}]})");
    engine->engineMainQ().submitAndWait("fuzz", [] {});
    return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Engine *engine = makeEngine();
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        engine->platformNotifyChanges(text.c_str());
    } else {
        engine->updatePresenceDescriptor(data[0] % 4 == 1 ? "" : "P", text.c_str(), (data[0] & 0x80) != 0);
    }
    engine->engineMainQ().submitAndWait("fuzz", [] {});
    return 0;
}
