// Test program: runs one election machine from a node JSON file (an NsmNode
// record whose stateMachine lists the resources) and prints every state
// change as "state <id> <old> <new>", until SIGTERM or SIGINT. Multi-process
// election tests start several and kill them.
//
//     nsm_node_runner <node.json>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "config/nsm_node.h"
#include "nsm/state_machine.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <node.json>\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1]);
    std::stringstream text;
    text << file.rdbuf();
    nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
    ConfigurationObjects::NsmNode node;
    if (json.is_discarded() || !ConfigurationObjects::readRecord(json, node)) {
        std::fprintf(stderr, "cannot read node file %s\n", argv[1]);
        return 2;
    }
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);

    nsm::StateMachine machine;
    machine.setup(node, nullptr, "lo", node.stateMachine.id, nullptr);
    machine.setStateChangeCallback([](const std::string &id, nsm::State from, nsm::State to) {
        std::printf("state %s %s %s\n", id.c_str(), nsm::stateName(from), nsm::stateName(to));
        std::fflush(stdout);
    });
    machine.configure(&node.stateMachine);
    if (!machine.start()) {
        std::fprintf(stderr, "election machine did not start\n");
        return 1;
    }
    std::printf("started %s\n", node.stateMachine.id.c_str());
    std::fflush(stdout);
    while (stopRequested == 0) usleep(50000);
    machine.stop();
    return 0;
}
