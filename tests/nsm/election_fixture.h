#pragma once

// One election machine on a manual clock, driven tick by tick, with its state
// changes recorded.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "config/nsm_configuration.h"
#include "config/nsm_node.h"
#include "nsm/state_machine.h"
#include "nsm/wire_message.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

class ElectionFixture : public ::testing::Test {
protected:
    struct Change {
        std::string id;
        nsm::State from;
        nsm::State to;
        int64_t atMs;
    };

    ElectionFixture() {
        config.id = "n1";
        config.goingActiveRandomDelayMs = 0;
        startNs = clock.nowNs();
    }

    void make() {
        machine = std::make_unique<nsm::StateMachine>(&clock);
        machine->setup(node, nullptr, "", "", nullptr);
        machine->setStateChangeCallback([this](const std::string &id, nsm::State from, nsm::State to) {
            std::lock_guard<std::mutex> lock(changesMutex);
            changes.push_back({id, from, to, nowMs()});
        });
        ASSERT_TRUE(machine->configure(&config));
    }

    int64_t nowMs() { return (clock.nowNs() - startNs) / 1000000; }
    // Moves the clock to `ms` after the start (never back) and ticks once.
    void tickAtMs(int64_t ms) {
        int64_t target = startNs + ms * 1000000;
        if (clock.nowNs() < target) clock.advanceNs(target - clock.nowNs());
        machine->runTick();
    }
    void messageAtMs(int64_t ms, const nlohmann::json &message) {
        int64_t target = startNs + ms * 1000000;
        if (clock.nowNs() < target) clock.advanceNs(target - clock.nowNs());
        machine->runTickWithMessage(message);
    }
    nsm::State state(const std::string &id) {
        nsm::State out = nsm::State::NONE;
        EXPECT_TRUE(machine->getResourceState(id, out)) << id;
        return out;
    }
    std::string owner(const std::string &id) {
        std::string out;
        EXPECT_TRUE(machine->getResourceOwner(id, out)) << id;
        return out;
    }
    // Ticks once a second from `fromMs` until `id` reaches `wanted` or `untilMs`
    // passes; the time it was reached, or -1.
    int64_t tickUntil(const std::string &id, nsm::State wanted, int64_t fromMs, int64_t untilMs) {
        for (int64_t ms = fromMs; ms <= untilMs; ms += 1000) {
            tickAtMs(ms);
            if (state(id) == wanted) return ms;
        }
        return -1;
    }
    // A datagram as the transport hands it over: it waits in the inbox for
    // the next tick.
    void receive(const std::string &datagram) {
        ReferencedBuffer *buffer = machine->onPacketReceiverAllocateReferencedBuffer(
            0, reinterpret_cast<const unsigned char *>(datagram.data()), datagram.size());
        ASSERT_NE(buffer, nullptr);
        machine->onPacketReceived(0, buffer);
    }
    // The token `id` carries in this node's state message (0 when absent).
    uint32_t tokenOf(const std::string &id) {
        nlohmann::json decoded;
        if (!nsm::decodeWireMessage(machine->buildStateMessage(), decoded)) return 0;
        for (const nlohmann::json &entry : decoded["r"]) {
            if (entry["r"] == id) return static_cast<uint32_t>(entry["t"].get<int32_t>());
        }
        return 0;
    }

    LogCapture log;
    ManualClock clock;
    int64_t startNs = 0;
    ConfigurationObjects::NsmNode node;
    ConfigurationObjects::NsmConfiguration config;
    std::mutex changesMutex;
    std::vector<Change> changes;
    // Last: stopped before what its callback writes to goes.
    std::unique_ptr<nsm::StateMachine> machine;
};

inline nlohmann::json stateMessage(const std::string &sender, const std::string &id, nsm::State state,
                                   uint32_t token) {
    return {{"i", sender},
            {"r", nlohmann::json::array({{{"r", id}, {"s", static_cast<int>(state)}, {"t", static_cast<int32_t>(token)}}})}};
}

inline nlohmann::json departureMessage(const std::string &sender, const std::string &id) {
    return {{"i", sender}, {"m", 1}, {"r", nlohmann::json::array({{{"r", id}}})}};
}

// A peer's bare datagrams: every id in one state (with one token), or departed.
inline std::string stateDatagram(const std::string &sender, const std::vector<std::string> &ids, nsm::State state,
                                 uint32_t token) {
    std::string out;
    nsm::WireMessageWriter writer(out, nsm::kWireTypeState, sender, ids.size());
    for (const std::string &id : ids) writer.addStateEntry(id, static_cast<uint8_t>(state), token);
    writer.setCount(ids.size());
    return out;
}

inline std::string departureDatagram(const std::string &sender, const std::vector<std::string> &ids) {
    std::string out;
    nsm::WireMessageWriter writer(out, nsm::kWireTypeDeparture, sender, ids.size());
    for (const std::string &id : ids) writer.addDepartureEntry(id);
    writer.setCount(ids.size());
    return out;
}

// The settings of a node that talks on `group`:`port` over lo.
inline void useLoopbackWire(ConfigurationObjects::NsmNode &node, ConfigurationObjects::NsmConfiguration &config,
                            const std::string &id, const char *group, int32_t port) {
    node.multicastInterfaceName = "lo";
    config.id = id;
    config.networking.address = group;
    config.networking.port = port;
}

// A machine on the system clock with its state changes recorded.
class LiveNode {
public:
    LiveNode(const std::string &id, const char *group, int32_t port, int32_t fixedToken = -1) {
        useLoopbackWire(node, config, id, group, port);
        node.fixedToken = fixedToken;
    }
    bool start() {
        machine = std::make_unique<nsm::StateMachine>();
        machine->setup(node, nullptr, "", "", nullptr);
        machine->setStateChangeCallback([this](const std::string &, nsm::State, nsm::State to) {
            std::lock_guard<std::mutex> lock(mutex);
            changes.push_back({to, std::chrono::steady_clock::now()});
        });
        machine->configure(&config);
        return machine->start();
    }
    nsm::State state(const std::string &id) {
        nsm::State out = nsm::State::NONE;
        machine->getResourceState(id, out);
        return out;
    }
    std::string owner(const std::string &id) {
        std::string out;
        machine->getResourceOwner(id, out);
        return out;
    }
    size_t changeCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return changes.size();
    }

    ConfigurationObjects::NsmNode node;
    ConfigurationObjects::NsmConfiguration config;
    std::mutex mutex;
    std::vector<std::pair<nsm::State, std::chrono::steady_clock::time_point>> changes;
    // Last: stopped before what its callback writes to goes.
    std::unique_ptr<nsm::StateMachine> machine;
};
