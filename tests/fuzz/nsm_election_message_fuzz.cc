// A received election datagram applied to a node's resource table: the
// decoder's result goes through the tick that weighs it against the node's
// own claims, on a manual clock, and the node ticks on afterwards so that a
// claim the message interrupted is settled.
//
// Input: byte 0 sets the node up, the rest is the datagram as it arrives.
//   bits 0-2: seconds the node ticks before the message (0: resources only
//             registered; about 3: going active; 6 and more: active);
//   bit 3:    resource "b" has a high priority;
//   bit 4:    a second resource "c" is registered;
//   bit 5:    a fixed token instead of a random one (deterministic claims).
// Each input gets a new node, so that an input does the same whatever ran
// before it; the node is never started and sends nothing.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "config/nsm_configuration.h"
#include "config/nsm_node.h"
#include "nsm/state_machine.h"
#include "nsm/wire_message.h"
#include "support/manual_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t setup = data[0];
    nlohmann::json message;
    if (!nsm::decodeWireMessage(data + 1, size - 1, message)) return 0;

    ManualClock clock;
    ConfigurationObjects::NsmNode node;
    ConfigurationObjects::NsmConfiguration config;
    config.id = "n1";
    config.goingActiveRandomDelayMs = 0;
    if ((setup & 0x20) != 0) node.fixedToken = 5000;
    auto machine = std::make_unique<nsm::StateMachine>(&clock);
    machine->setup(node, nullptr, "", "", nullptr);
    if (!machine->configure(&config)) return 0;
    machine->registerResource("b", (setup & 0x08) != 0 ? 200 : 0);
    if ((setup & 0x10) != 0) machine->registerResource("c", 0);

    machine->runTick();
    for (int second = 0; second < (setup & 0x07); ++second) {
        clock.advanceMs(1000);
        machine->runTick();
    }
    clock.advanceMs(500);
    machine->runTickWithMessage(message);
    for (int second = 0; second < 4; ++second) {
        clock.advanceMs(1000);
        machine->runTick();
    }
    nlohmann::json report;
    machine->buildStatusReport(report);
    (void)machine->buildStateMessage();
    return 0;
}
