// Several machines in one process, on real transports in a namespace of the
// test's own: they must agree on one owner and hand over when it goes.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "nsm/election_fixture.h"
#include "support/net_namespace.h"
#include "support/wait_until.h"

namespace {

using nsm::State;
using std::chrono::seconds;

// A group of nodes electing "R"; the id of the one ACTIVE node when exactly
// one is and every other names it as owner, else empty.
struct Election {
    std::vector<std::unique_ptr<LiveNode>> nodes;

    std::string settledOwner() {
        std::string active;
        for (auto &node : nodes) {
            if (!node->machine) continue;
            if (node->state("R") == State::ACTIVE) {
                if (!active.empty()) return std::string();
                active = node->config.id;
            }
        }
        if (active.empty()) return active;
        for (auto &node : nodes) {
            if (node->machine && node->config.id != active && node->owner("R") != active) return std::string();
        }
        return active;
    }
    LiveNode *find(const std::string &id) {
        for (auto &node : nodes) {
            if (node->config.id == id) return node.get();
        }
        return nullptr;
    }
};

class StateMachineElectionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ns_.enter()) << ns_.error(); }
    NetNamespace ns_;
    LogCapture log_;
};

TEST_F(StateMachineElectionTest, NodesSettleOnOneOwnerAndHandOver) {
    struct Scenario {
        const char *group;
        int32_t port;
        int nodes;
        int32_t priority;
        int32_t fixedToken;
    } scenarios[] = {
        {"239.8.2.1", 45821, 3, 0, -1},  // equal priorities
        {"239.8.2.2", 45822, 2, 300, -1},  // priorities above what a token carries
        {"239.8.2.3", 45823, 2, 0, 5},    // equal fixed tokens
        {"239.8.2.4", 45824, 2, 3, 5},    // fixed tokens, priority ignored
    };
    std::vector<Election> elections(std::size(scenarios));
    for (size_t s = 0; s < std::size(scenarios); ++s) {
        for (int n = 0; n < scenarios[s].nodes; ++n) {
            auto node = std::make_unique<LiveNode>("s" + std::to_string(s) + "n" + std::to_string(n),
                                                   scenarios[s].group, scenarios[s].port, scenarios[s].fixedToken);
            ASSERT_TRUE(node->start());
            node->machine->registerResource("R", scenarios[s].priority);
            elections[s].nodes.push_back(std::move(node));
        }
    }
    for (Election &election : elections) ASSERT_TRUE(waitUntil([&] { return !election.settledOwner().empty(); }));
    std::vector<std::string> owners;
    std::vector<size_t> changeCounts;
    for (Election &election : elections) {
        owners.push_back(election.settledOwner());
        for (auto &node : election.nodes) changeCounts.push_back(node->changeCount());
    }
    // Settled means settled: the same owner, no state change, for 30 s.
    auto until = std::chrono::steady_clock::now() + seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        for (size_t s = 0; s < elections.size(); ++s) ASSERT_EQ(elections[s].settledOwner(), owners[s]) << s;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    size_t k = 0;
    for (Election &election : elections) {
        for (auto &node : election.nodes) EXPECT_EQ(node->changeCount(), changeCounts[k++]) << node->config.id;
    }
    for (size_t s = 1; s < elections.size(); ++s) {
        for (auto &node : elections[s].nodes) node->machine->stop();
    }

    // A stronger latecomer takes over.
    Election &first = elections[0];
    std::string former = owners[0];
    auto latecomer = std::make_unique<LiveNode>("s0late", scenarios[0].group, scenarios[0].port);
    ASSERT_TRUE(latecomer->start());
    auto registered = std::chrono::steady_clock::now();
    latecomer->machine->registerResource("R", 5);
    first.nodes.push_back(std::move(latecomer));
    ASSERT_TRUE(waitUntil([&] { return first.settledOwner() == "s0late"; }, seconds(20)));
    EXPECT_LE(std::chrono::steady_clock::now() - registered, seconds(7));
    EXPECT_EQ(first.find(former)->state("R"), State::IDLE);

    // Its departure hands the resource on at once.
    first.find("s0late")->machine->stop();
    auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(log_.has(kLogInfo, "nsm", "sent departure announcement (1 copy/copies)"));
    first.nodes.back()->machine.reset();
    ASSERT_TRUE(waitUntil([&] { return !first.settledOwner().empty(); }, seconds(20)));
    EXPECT_LE(std::chrono::steady_clock::now() - stopped, seconds(6));
    // The nodes of this process share one log: the line may be held back
    // behind an earlier departure and written once the kind goes quiet.
    const std::string departed = "resource \"R\" peer \"s0late\" departed; accelerating re-election";
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const auto &line : log_.lines()) {
                if (line.level == kLogInfo && line.tag == "nsm" && line.text.rfind(departed, 0) == 0) return true;
            }
            return false;
        },
        seconds(20)));
}

}  // namespace
