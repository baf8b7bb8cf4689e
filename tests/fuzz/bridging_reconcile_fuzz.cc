// Arbitrary bridging documents through a running bridge server's
// reconciliation, against an engine stand-in that answers every creation:
// each document replaces the last one, so bridges and groups are created,
// kept, changed and deleted as documents follow each other. The engine's
// creation events are played back after each document, so the records move
// on as they do in service. What an input does depends on the document
// before it on purpose: reconciliation is the change from one to the next.
// A finding that does not repeat alone is replayed with the corpus files run
// before it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "../bridge/fake_engine_api.h"
#include "bridge/bridge_server.h"
#include "config/bridging_server_configuration.h"

namespace {

struct Running {
    Running() {
        ConfigurationObjects::BridgingServerConfiguration configuration;
        configuration.id = "fuzz-node";
        configuration.configurationCheckSignalName.clear();
        configuration.internals.watchdog.enabled = false;
        auto api = std::make_unique<FakeEngineApi>();
        engine = api.get();
        server = std::make_unique<BridgeServer>(configuration, std::move(api));
        if (!server->start()) __builtin_trap();
    }

    // Plays back the creation events of what the last document asked for.
    void answerCreations() {
        const TavrixEventCallbacks callbacks = engine->callbacks();
        for (const auto &call : engine->calls()) {
            const bool group = call.name == "createGroup";
            if (!group && call.name != "createBridge") continue;
            const nlohmann::json parsed = nlohmann::json::parse(call.argument, nullptr, false);
            if (!parsed.is_object() || !parsed.contains("id") || !parsed["id"].is_string()) continue;
            const std::string id = parsed["id"];
            if (group) {
                if (callbacks.onGroupCreated != nullptr) callbacks.onGroupCreated(id.c_str(), nullptr);
                if (callbacks.onGroupJoined != nullptr) callbacks.onGroupJoined(id.c_str(), nullptr);
                if (callbacks.onGroupConnected != nullptr) callbacks.onGroupConnected(id.c_str(), nullptr);
            } else if (callbacks.onBridgeCreated != nullptr) {
                callbacks.onBridgeCreated(id.c_str(), nullptr);
            }
        }
        engine->clearCalls();
    }

    FakeEngineApi *engine = nullptr;
    std::unique_ptr<BridgeServer> server;
};

// A document with every kind of record, so that the records' static tables
// exist before the exit handler below is registered.
constexpr const char *kWarmUpDocument =
    R"({"bridges":[{"id":"b1","groups":["g1","g2"]}],"groups":[{"id":"g1","type":1,)"
    R"("rx":{"address":"239.1.1.1","port":5000},"tx":{"address":"239.1.1.1","port":5000}},)"
    R"({"id":"g2","type":1,"rx":{"address":"239.1.1.2","port":5002},"tx":{"address":"239.1.1.2","port":5002}}]})";

// Made once and never destroyed. The fuzzer ends with exit(): the server's
// threads (its housekeeping reads records every second) are stopped before
// the static objects made before them go.
Running *made = nullptr;

void stopAtExit() { made->server->stop(); }

void apply(Running &r, const uint8_t *data, size_t size) {
    r.server->processBridgingConfigurationContentChange(data, size);
    r.server->flushMainQueue();
    r.server->flushMainQueue();
    r.answerCreations();
    r.server->flushMainQueue();
}

Running &running() {
    static const bool once = [] {
        made = new Running;
        apply(*made, reinterpret_cast<const uint8_t *>(kWarmUpDocument), std::strlen(kWarmUpDocument));
        std::atexit(stopAtExit);
        return true;
    }();
    (void)once;
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    apply(running(), data, size);
    return 0;
}
