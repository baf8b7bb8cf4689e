// The election tick over 255 resources, against the bare work it cannot
// avoid: a loop over the same std::map under one mutex (a tick without a
// message), and that loop finding each id in a sorted vector of the message's
// entries (a tick with a peer's 255-entry message).

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "config/nsm_configuration.h"
#include "config/nsm_node.h"
#include "nsm/state_machine.h"
#include "foundation/i_monotonic_clock.h"

namespace {

using benchalloc::allocationCount;
constexpr int kResources = 255;

std::string resourceId(int i) {
    char id[32];
    snprintf(id, sizeof(id), "bridge-resource-%03d", i);
    return id;
}

// Time stands still: no deadline is ever reached.
class FrozenClock : public IMonotonicClock {
public:
    int64_t nowNs() override { return 1000000000000LL; }
    void sleepUntilNs(int64_t) override {}
};

// A machine whose resources all sit IDLE behind a peer's claim or a deadline
// that the manual clock never reaches.
struct TickSetup {
    FrozenClock clock;
    nsm::StateMachine machine{&clock};
    nlohmann::json peerMessage;

    TickSetup() {
        ConfigurationObjects::NsmNode node;
        ConfigurationObjects::NsmConfiguration config;
        config.id = "bench";
        machine.setup(node, nullptr, "", "", nullptr);
        machine.configure(&config);
        peerMessage = {{"i", "peer"}, {"r", nlohmann::json::array()}};
        for (int i = 0; i < kResources; ++i) {
            machine.registerResource(resourceId(i), 0);
            peerMessage["r"].push_back({{"r", resourceId(i)}, {"s", 3}, {"t", 0x00000100}});
        }
        machine.runTick();
        machine.runTickWithMessage(peerMessage);
    }
};

void reportAllocations(benchmark::State &state, uint64_t before) {
    state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(allocationCount.load() - before),
                                                       benchmark::Counter::kAvgIterations);
}

void BM_TickWithoutMessage(benchmark::State &state) {
    TickSetup setup;
    setup.machine.runTick();  // warm-up
    uint64_t before = allocationCount.load();
    for (auto _ : state) setup.machine.runTick();
    reportAllocations(state, before);
}
BENCHMARK(BM_TickWithoutMessage);

// The same map as the machine's, walked under one mutex with the checks a
// quiet tick makes.
void BM_BareMapLoop(benchmark::State &state) {
    std::mutex mutex;
    std::map<std::string, nsm::ResourceRecord, std::less<>> table;
    for (int i = 0; i < kResources; ++i) table[resourceId(i)].deadlineNs = INT64_MAX - 1;
    int64_t now = 1;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto &item : table) {
            nsm::ResourceRecord &record = item.second;
            if (record.state == nsm::State::NONE && record.deadlineNs < now) record.stunSecs += 1;
            benchmark::DoNotOptimize(record);
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BareMapLoop);

void BM_TickWithPeerMessage(benchmark::State &state) {
    TickSetup setup;
    uint64_t before = allocationCount.load();
    for (auto _ : state) setup.machine.runTickWithMessage(setup.peerMessage);
    reportAllocations(state, before);
}
BENCHMARK(BM_TickWithPeerMessage);

struct Entry {
    std::string id;
    int32_t state;
    int32_t token;
};

void BM_MapLoopFindingEachIdInSortedEntries(benchmark::State &state) {
    std::mutex mutex;
    std::map<std::string, nsm::ResourceRecord, std::less<>> table;
    std::vector<Entry> entries;
    for (int i = 0; i < kResources; ++i) {
        table[resourceId(i)].deadlineNs = INT64_MAX - 1;
        entries.push_back({resourceId(i), 3, 0x100});
    }
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto &item : table) {
            auto found = std::lower_bound(entries.begin(), entries.end(), item.first,
                                          [](const Entry &entry, const std::string &id) { return entry.id < id; });
            if (found != entries.end() && found->id == item.first) item.second.token = static_cast<uint32_t>(found->token);
            benchmark::DoNotOptimize(item.second);
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MapLoopFindingEachIdInSortedEntries);

}  // namespace

BENCHMARK_MAIN();
