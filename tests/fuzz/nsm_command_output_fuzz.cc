// What an election node's operator commands print: the location poll's JSON
// object (lat, lon and the optional accuracy fields, as numbers or texts)
// and a periodic command's JSON array of key/value records (the external
// token range), read by the node after the command ended. The commands here
// print the input's bytes ("cat" of a file in the target's own scratch
// folder), and the node then ticks once, so that a token range taken from the
// output is drawn from.
//
// Input: byte 0, bit 0: the location poll (else the periodic command); the
// rest is the command's output. Each input gets a new node, so that an input
// does the same whatever ran before it. A command costs a process start, so
// this target runs at a few hundred inputs a second at best.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "config/nsm_configuration.h"
#include "config/nsm_node.h"
#include "nsm/cot_envelope.h"
#include "nsm/state_machine.h"
#include "support/manual_clock.h"

namespace {

struct Scratch {
    std::string output;
    bool usable = false;

    Scratch() {
        char pattern[] = "/tmp/tavrix-nsm-command-output-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        output = std::string(pattern) + "/output";
        usable = true;
    }
};

Scratch &scratch() {
    static Scratch made;
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Scratch &s = scratch();
    if (!s.usable || size < 1) return 0;
    FILE *file = std::fopen(s.output.c_str(), "wb");
    if (file == nullptr) return 0;
    const bool wrote = std::fwrite(data + 1, 1, size - 1, file) == size - 1;
    if (std::fclose(file) != 0 || !wrote) return 0;
    const std::string command = "cat '" + s.output + "'";

    ManualClock clock;
    ConfigurationObjects::NsmNode node;
    ConfigurationObjects::NsmConfiguration config;
    config.id = "n1";
    config.goingActiveRandomDelayMs = 0;
    const bool location = (data[0] & 1) != 0;
    if (location) {
        node.cot.locationPoll.enabled = true;
        node.cot.locationPoll.runCmd = command;
    } else {
        ConfigurationObjects::NsmNodePeriodic periodic;
        periodic.id = "p";
        periodic.command = command;
        node.periodics.push_back(periodic);
    }
    auto machine = std::make_unique<nsm::StateMachine>(&clock);
    machine->setup(node, nullptr, "", "", nullptr);
    if (!machine->configure(&config)) return 0;
    if (location) {
        nsm::LocationFix fix;
        (void)machine->runCotLocationPoll(fix);
        return 0;
    }
    machine->runPeriodicCommand(0);
    machine->registerResource("r", 0);
    machine->runTick();
    for (int second = 0; second < 3; ++second) {
        clock.advanceMs(1000);
        machine->runTick();
    }
    return 0;
}
