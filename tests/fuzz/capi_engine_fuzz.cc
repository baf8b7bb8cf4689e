// The C interface's engine calls over arbitrary texts, into a started engine
// with its production groups: group creation, reconfiguration of a joined
// real group (configuration, crypto set-up, reconfiguration), raw sends,
// audio device registration, and initialisation with an arbitrary policy.
// The first byte chooses the call; the rest is split at zero bytes into the
// call's texts. Everything runs in a network namespace of the target's own
// (only "lo" exists there), so no packet can reach a real network; paths stay
// inside the target's folder, and members naming commands or modules are
// dropped (confined_paths.h). Without the right to make a namespace the
// target does nothing. The engine and its two joined groups stay across
// inputs (starting an engine costs far more than an input); a group an input
// creates is deleted again, but a reconfiguration stays until the next.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "confined_paths.h"
#include "input_fields.h"
#include "support/net_namespace.h"
#include "support/test_engine_policy.h"
#include "tavrix.h"
#include "tavrix/capi/api_lifecycle.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/production_engine_factories.h"

namespace {

constexpr const char *kGroup =
    R"({"id":"G","type":1,"interfaceName":"lo","rx":{"address":"239.19.9.1","port":29001},)"
    R"("tx":{"address":"239.19.9.1","port":29001},"txAudio":{}})";
constexpr const char *kRawGroup =
    R"({"id":"R","type":3,"interfaceName":"lo","rx":{"address":"239.19.9.2","port":29002},)"
    R"("tx":{"address":"239.19.9.2","port":29002}})";

struct Scratch {
    bool usable = false;
    std::string folder;
    NetNamespace space;
    TestEnginePolicy policy;
};

Scratch &scratch() {
    static Scratch made;
    return made;
}

// Waits until the engine has run everything queued before it.
void settle() {
    if (Engine *engine = LibraryFrame::instance().engine.load()) {
        engine->engineMainQ().submitAndWait("fuzz", [] {});
    }
}

bool startEngine(const std::string &policy) {
    if (tavrixInitialize(policy.c_str(), scratch().policy.identityText().c_str(), "") != 0) return false;
    if (tavrixStart() != 0) return false;
    tavrixCreateGroup(kGroup);
    tavrixCreateGroup(kRawGroup);
    settle();
    tavrixJoinGroup("G");
    tavrixJoinGroup("R");
    settle();
    return true;
}

std::string idOf(const std::string &groupJson) {
    const nlohmann::json parsed = nlohmann::json::parse(groupJson, nullptr, false);
    if (parsed.is_object() && parsed.contains("id") && parsed["id"].is_string()) return parsed["id"];
    return {};
}

int32_t deviceControl(uint16_t, uint16_t, int32_t, intptr_t) { return 0; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Scratch &s = scratch();
    tavrixSetLogLevel(0);
    char pattern[] = "/tmp/tavrix-capi-engine-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 0;
    s.folder = pattern;
    // Every engine thread is made after this, so all of them live in it.
    if (!s.space.enter()) {
        std::fprintf(stderr, "capi_engine: %s; the target does nothing\n", s.space.error().c_str());
        return 0;
    }
    setEngineFactoriesProvider(productionEngineFactories);
    s.policy.useDirectoryWithManualHousekeeping(s.folder + "/data");
    s.usable = startEngine(s.policy.text());
    // The fuzzer ends with exit(): the engine's threads must be gone before
    // the process's static objects are.
    std::atexit([] { tavrixShutdown(); });
    if (!s.usable) std::fprintf(stderr, "capi_engine: the engine did not start; the target does nothing\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Scratch &s = scratch();
    if (!s.usable || size == 0) return 0;
    const auto f = fuzz_input::fields(data + 1, size - 1, 2);
    const std::string text = fuzz_paths::confinedText(f[0], s.folder);
    switch (data[0] % 5) {
    case 0: {
        tavrixCreateGroup(text.c_str());
        settle();
        const std::string id = idOf(text);
        if (id != "G" && id != "R") tavrixDeleteGroup(id.c_str());
        settle();
        break;
    }
    case 1:
        tavrixReconfigureGroup((data[0] & 0x80) != 0 ? "R" : "G", text.c_str());
        settle();
        break;
    case 2:
        tavrixSendGroupRaw((data[0] & 0x80) != 0 ? "R" : "G", reinterpret_cast<const uint8_t *>(f[1].data()),
                           f[1].size(), text.c_str());
        settle();
        break;
    case 3: {
        const int32_t id = tavrixAudioDeviceRegister(text.c_str(), deviceControl);
        if (id > 0) tavrixAudioDeviceUnregister(id);
        break;
    }
    default:
        // An arbitrary policy, then the engine the other calls expect again.
        tavrixShutdown();
        if (tavrixInitialize(text.c_str(), s.policy.identityText().c_str(), "") == 0) tavrixStart();
        tavrixShutdown();
        s.usable = startEngine(s.policy.text());
        break;
    }
    return 0;
}
