/*
 * Runs a real BridgeServer against a fake engine and scripted state machines, so a test decides
 * who wins a resource and which engine events arrive. A test adjusts the configuration and flags
 * first, then calls startServer, which writes the bridging file, hands the fake engine to the
 * server and records each state machine the server asks for. After that, ownR and raise drive the
 * server, while calls, hasBridge and logged inspect the outcome.
 */
#pragma once

// A bridge server on the fake engine with its election scripted: one node
// "n1" in domain "d1", a bridging file with bridge b bound to R (group g1,
// joining through two relay servers) and the unbound bridge u (group g2).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/bridge_server.h"
#include "fake_engine_api.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/scripted_state_machine.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"


inline constexpr const char *kNsmGateTag = "BridgeServer";

inline ConfigurationObjects::NsmNode nsmNode(const std::string &id, const std::string &domainId, int32_t port) {
    ConfigurationObjects::NsmNode node;
    node.id = id;
    node.domainId = domainId;
    node.defaultPriority = 4;
    node.stateMachine.networking.address = "239.8.6.1";
    node.stateMachine.networking.port = port;
    return node;
}

class BridgeServerNsmTest : public ::testing::Test {
protected:
    BridgeServerNsmTest() {
        configuration.id = "wire-id";
        configuration.configurationCheckSignalName.clear();
        configuration.internals.watchdog.enabled = false;
        // The file check interval below is an hour, so a periodic check does not pick up a
        // rewritten file during a test.
        configuration.bridgingConfigurationFileName = dir.file("bridging.json");
        configuration.bridgingConfigurationFileCheckSecs = 3600;
        configuration.nsm.nodes.push_back(nsmNode("n1", "d1", 45861));
    }
    // The server is null when a test never called startServer.
    ~BridgeServerNsmTest() override {
        if (server != nullptr) server->stop();
    }

    // b joins g1 and is bound to R in d1 (with lossGraceMs when not 0); u is unbound.
    static nlohmann::json document(bool withB = true, uint64_t lossGraceMs = 0) {
        nlohmann::json doc = {{"bridges", nlohmann::json::array()}, {"groups", nlohmann::json::array()}};
        if (withB) {
            nlohmann::json b = {{"id", "b"}, {"name", "b"}, {"groups", {"g1"}}, {"nsmResource", {{"id", "R"}, {"domainId", "d1"}}}};
            // Zero leaves the key out altogether, so the server sees a bridge without the setting
            // rather than one set to 0.
            if (lossGraceMs != 0) b["lossGraceMs"] = lossGraceMs;
            doc["bridges"].push_back(b);
        }
        doc["bridges"].push_back({{"id", "u"}, {"name", "u"}, {"groups", {"g2"}}});
        nlohmann::json g1 = {{"id", "g1"}, {"name", "g1"}, {"type", 1}, {"rx", {{"address", "239.1.2.3"}, {"port", 5000}}}};
        g1["zuvanpointCluster"] = {{"zuvanpoints", nlohmann::json::array({{{"host", "192.0.2.1"}}, {{"host", "192.0.2.2"}}})},
                                   {"rolloverSecs", 15}};
        doc["groups"].push_back(g1);
        doc["groups"].push_back({{"id", "g2"}, {"name", "g2"}, {"type", 1}, {"rx", {{"address", "239.1.2.4"}, {"port", 5000}}}});
        return doc;
    }
    void writeDocument(const nlohmann::json &doc) {
        std::ofstream out(configuration.bridgingConfigurationFileName, std::ios::trunc);
        out << doc.dump();
    }
    // Set mtuFits, useTestClock and configuration before this call, as they are read from here on.
    // A failed ASSERT returns from this helper only; the test body goes on.
    void startServer(const nlohmann::json &doc = document()) {
        writeDocument(doc);
        auto api = std::make_unique<FakeEngineApi>();
        // Taken before the move: the server owns the engine, so this pointer is good only while
        // the server keeps it.
        engine = api.get();
        server = std::make_unique<BridgeServer>(configuration, std::move(api), [this](const std::string &nodeId) {
            auto machine = std::make_unique<ScriptedStateMachine>(nodeId);
            machine->mtuFits = mtuFits;
            std::lock_guard<std::mutex> lock(machinesMutex);
            // The map owns nothing, and a second machine for the same node replaces the first
            // entry.
            machines[nodeId] = machine.get();
            return machine;
        });
        if (useTestClock) server->setReportClock(&clock);
        ASSERT_TRUE(server->start());
    }
    ScriptedStateMachine *machine(const std::string &nodeId) {
        std::lock_guard<std::mutex> lock(machinesMutex);
        auto found = machines.find(nodeId);
        return found != machines.end() ? found->second : nullptr;
    }
    bool hasBridge(const std::string &id) {
        for (const auto &entry : server->bridgeEntries()) {
            if (entry.id == id) return true;
        }
        return false;
    }
    // Counts recorded calls whose argument is the id itself or a JSON object with that id: for
    // "b", both b and {"id":"b"} count. An object without an id does not match.
    size_t calls(const char *name, const std::string &argument) {
        size_t count = 0;
        for (const auto &call : engine->argumentsOf(name)) {
            const bool matches = call == argument || (call.front() == '{' && nlohmann::json::parse(call)["id"] == argument);
            count += matches ? 1 : 0;
        }
        return count;
    }
    // b runs: R registered and made ACTIVE here, b created.
    void ownR() {
        // The null check comes first because the server may not have asked for the machine yet.
        ASSERT_TRUE(waitUntil([&] { return machine("n1") != nullptr && machine("n1")->isRegistered("R"); }));
        machine("n1")->setState("R", nsm::State::ACTIVE);
        // Exactly one creation is expected, so call this once per test; a second createBridge for
        // b would make the wait fail.
        ASSERT_TRUE(waitUntil([&] { return calls("createBridge", "b") == 1; }));
    }
    // Fires the callback that slot selects, with no extra data, then flushes the main queue so a
    // test can check the result on return.
    void raise(TavrixIdExtraCallback TavrixEventCallbacks::*slot, const std::string &id) {
        (engine->callbacks().*slot)(id.c_str(), nullptr);
        server->flushMainQueue();
    }
    bool logged(int32_t level, const std::string &text) { return capture.has(level, kNsmGateTag, text); }

    // Declared before the server, so it captures from construction on and outlives it.
    LogCapture capture;
    ScopedTempDir dir;
    ConfigurationObjects::BridgingServerConfiguration configuration;
    ManualClock clock;
    bool useTestClock = false;
    bool mtuFits = true;
    FakeEngineApi *engine = nullptr;
    std::mutex machinesMutex;
    std::map<std::string, ScriptedStateMachine *> machines;
    // Last, so it is destroyed first: its factory captures this and uses the mutex and map above.
    std::unique_ptr<BridgeServer> server;
};

