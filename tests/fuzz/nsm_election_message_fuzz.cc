// Received election datagrams applied to a node's resource table: each goes
// the way a datagram from the socket goes (envelope and message decoded, left
// in the node's inbox), a tick takes what waits and weighs it against the
// node's own claims on a manual clock, and the node ticks on afterwards so
// that a claim the messages interrupted is settled. After every datagram the
// inbox must hold at most its bounds of senders and bytes, and after a tick
// nothing.
//
// Input: byte 0 sets the node up, the rest are the datagrams as they arrive.
//   bits 0-2: seconds the node ticks before the datagrams (0: resources only
//             registered; about 3: going active; 6 and more: active);
//   bit 3:    resource "b" has a high priority;
//   bit 4:    a second resource "c" is registered;
//   bit 5:    a fixed token instead of a random one (deterministic claims).
// Each datagram is [length hi][length lo][bytes]; a length past the end
// takes the rest (so one datagram may follow byte 0 as it is), and a length
// of 0 runs a tick there, as the worker would between two datagrams.
// Each input gets a new node, so that an input does the same whatever ran
// before it; the node is never started and sends nothing.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "config/nsm_configuration.h"
#include "config/nsm_node.h"
#include "media/referenced_buffer.h"
#include "nsm/election_inbox.h"
#include "nsm/state_machine.h"
#include "support/manual_clock.h"

namespace {

void checkInboxBounds(const nsm::StateMachine &machine) {
    if (machine.waitingMessageSenders() > nsm::ElectionInbox::kMaxSenders ||
        machine.waitingMessageBytes() > nsm::ElectionInbox::kMaxBytes) {
        std::abort();
    }
}

void receive(nsm::StateMachine &machine, const uint8_t *bytes, size_t length) {
    ReferencedBuffer *buffer = machine.onPacketReceiverAllocateReferencedBuffer(0, bytes, length);
    if (buffer == nullptr) return;
    machine.onPacketReceived(0, buffer);
    checkInboxBounds(machine);
}

void tick(nsm::StateMachine &machine) {
    machine.runTick();
    if (machine.waitingMessageSenders() != 0 || machine.waitingMessageBytes() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t setup = data[0];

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

    tick(*machine);
    for (int second = 0; second < (setup & 0x07); ++second) {
        clock.advanceMs(1000);
        tick(*machine);
    }
    clock.advanceMs(500);
    size_t at = 1;
    while (at < size) {
        size_t length = size - at;
        size_t start = at;
        if (length >= 2) {
            const size_t declared = (size_t{data[at]} << 8) | data[at + 1];
            if (declared <= length - 2) {
                length = declared;
                start = at + 2;
            }
        }
        if (length == 0) {
            tick(*machine);
        } else {
            receive(*machine, data + start, length);
        }
        at = start + length;
    }
    tick(*machine);
    for (int second = 0; second < 4; ++second) {
        clock.advanceMs(1000);
        tick(*machine);
    }
    nlohmann::json report;
    machine->buildStatusReport(report);
    (void)machine->buildStateMessage();
    return 0;
}
