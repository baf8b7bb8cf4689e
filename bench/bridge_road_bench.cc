// The whole bridging road inside one process, for its allocations: G.711
// talkers send 20 ms RTP frames over loopback to group A of each bridge; the
// datagrams go through the UDP loop, the group's intake, "engineMainQ", the
// inbound processor (decode into the jitter queue), the bridging tick, the
// bridge transmitter of group B (mix, encode) and B's socket to a listener.
// After a warm-up (the pools grow to the traffic), every operator new of the
// process is counted while the talkers go on: "allocs/packet" is that count
// over the frames sent, and the target is 0. A rare pool growth after a
// scheduling stall can still show as a few allocations per ten thousand
// packets; ROAD_ALLOC_TRACE=1 prints the call stacks of the first ones. "allocs/s idle" is the same count over a quiet window of the
// same bridges (timers, reports), for comparison. "delivered" is the share of
// the frames sent that the listeners heard.
#include <arpa/inet.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "allocation_counter.h"
#include "tavrix/codecs/g711.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/production_engine_factories.h"
#include "tavrix/group/group.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWarmupFrames = 250;
constexpr int kTimedFrames = 250;
// Group A of bridge i receives on kBasePort + 4i, sends to + 1 (nobody);
// group B receives on + 2 and sends to + 3 (the listener). Below the
// kernel's ephemeral ports.
constexpr int kBasePort = 24000;

int port(int bridge, int k) { return kBasePort + 4 * bridge + k; }

std::string groupId(int bridge, char side) { return "road-" + std::to_string(bridge) + "-" + side; }

nlohmann::json groupJson(int bridge, char side) {
    const int k = side == 'a' ? 0 : 2;
    return {{"id", groupId(bridge, side)},
            {"type", 1},
            {"interfaceName", "lo"},
            {"rx", {{"address", "127.0.0.1"}, {"port", port(bridge, k)}}},
            {"tx", {{"address", "127.0.0.1"}, {"port", port(bridge, k + 1)}}},
            {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
            // As the daemon in multistream mode sets every group.
            {"bridgeTargetOutputDetail", {{"mode", 1}}},
            // No local device: the bridge is the only listener.
            {"audio", {{"enabled", false}}},
            {"timeline", {{"enabled", false}}},
            {"disablePacketEvents", true}};
}

std::unique_ptr<Engine> startEngine(const std::string &directory) {
    auto engine = std::make_unique<Engine>(productionEngineFactories());
    engine->performInitialization();
    const nlohmann::json policy = {{"dataDirectory", directory},
                                   // The daemon's audio settings.
                                   {"audio",
                                    {{"enabled", true},
                                     {"hardwareEnabled", false},
                                     {"internalRate", 8000},
                                     {"internalChannels", 1}}},
                                   {"networking", {{"defaultNic", "lo"}}},
                                   {"database", {{"enabled", false}}},
                                   {"timelines", {{"enabled", false}}},
                                   // Relay links are not used: any text will do.
                                   {"security", {{"certificate", {{"certificate", "c"}, {"key", "k"}}}}}};
    if (!engine->setPolicy(policy.dump().c_str()) || !engine->start()) return nullptr;
    return engine;
}

bool allConnected(Engine &engine, int bridges) {
    bool all = true;
    engine.engineMainQ().submitAndWait("bench", [&] {
        for (int i = 0; i < bridges && all; ++i) {
            for (char side : {'a', 'b'}) {
                Group *group = engine.findGroup(groupId(i, side));
                all = all && group != nullptr && group->isConnected();
            }
        }
    });
    return all;
}

// Counts the datagrams reaching every group B's target, on its own thread,
// with no allocation of its own while it runs.
class Listeners {
public:
    explicit Listeners(int bridges) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < bridges; ++i) {
            const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            local.sin_port = htons(static_cast<uint16_t>(port(i, 3)));
            if (bind(s, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) ok_ = false;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = s;
            epoll_ctl(epoll_, EPOLL_CTL_ADD, s, &event);
            sockets_.push_back(s);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Listeners() {
        done_ = true;
        thread_.join();
        for (int s : sockets_) close(s);
        close(epoll_);
    }
    bool ok() const { return ok_; }
    uint64_t heard() const { return heard_.load(); }

private:
    void run() {
        epoll_event events[64];
        uint8_t bytes[2048];
        while (!done_) {
            const int ready = epoll_wait(epoll_, events, 64, 20);
            for (int e = 0; e < ready; ++e) {
                while (recv(events[e].data.fd, bytes, sizeof(bytes), 0) > 0) heard_.fetch_add(1);
            }
        }
    }

    int epoll_ = -1;
    bool ok_ = true;
    std::vector<int> sockets_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> heard_{0};
};

// ROAD_ALLOC_TRACE=1: the call stacks of the first allocations of the timed
// talk, printed at its end (to find where they come from).
constexpr int kTraces = 48;
constexpr int kTraceDepth = 10;
void *traces[kTraces][kTraceDepth];
int traceDepths[kTraces];
std::atomic<int> traced{0};

void traceAllocation() {
    const int slot = traced.fetch_add(1);
    if (slot < kTraces) traceDepths[slot] = backtrace(traces[slot], kTraceDepth);
}

void printTraces() {
    for (int i = 0; i < std::min(traced.load(), kTraces); ++i) {
        std::fprintf(stderr, "allocation %d:\n", i);
        backtrace_symbols_fd(traces[i], traceDepths[i], 2);
    }
}

// One G.711 talker per bridge, all sent from one socket of the calling
// thread. The frames are written in place (a 12-byte RTP header and a tone
// made once), so that the talkers allocate nothing.
class Talkers {
public:
    explicit Talkers(int bridges) : bridges_(bridges) {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int16_t pcm[kFrameSamples];
        for (size_t i = 0; i < kFrameSamples; ++i) pcm[i] = int16_t(8000.0 * std::sin(2.0 * M_PI * 1000.0 * double(i) / 8000.0));
        encodeUlawBlock(kFrameSamples, pcm, frame_ + 12);
    }
    ~Talkers() { close(socket_); }
    // Every talker's next frame.
    void sendFrame() {
        for (int i = 0; i < bridges_; ++i) {
            const uint32_t ssrc = 0x40000000u + uint32_t(i);
            const uint32_t timestamp = uint32_t(sequence_) * kFrameSamples;
            frame_[0] = 0x80;
            frame_[1] = sequence_ == 0 ? 0x80 : 0x00;  // G.711 u-law, marker on the first
            writeBe(frame_ + 2, sequence_, 2);
            writeBe(frame_ + 4, timestamp, 4);
            writeBe(frame_ + 8, ssrc, 4);
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            target.sin_port = htons(static_cast<uint16_t>(port(i, 0)));
            sendto(socket_, frame_, sizeof(frame_), 0, reinterpret_cast<const sockaddr *>(&target), sizeof(target));
        }
        ++sequence_;
    }

private:
    static constexpr size_t kFrameSamples = 160;
    static void writeBe(uint8_t *at, uint32_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i, value >>= 8) at[i] = uint8_t(value & 0xff);
    }
    int bridges_;
    int socket_ = -1;
    uint16_t sequence_ = 0;
    uint8_t frame_[12 + kFrameSamples] = {};
};

// Paced at 20 ms per frame.
void talk(Talkers &talkers, int frames) {
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (int frame = 0; frame < frames; ++frame) {
        talkers.sendFrame();
        due.tv_nsec += 20000000L;
        if (due.tv_nsec >= 1000000000L) due.tv_nsec -= 1000000000L, ++due.tv_sec;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    }
}

void bridgeRoad(benchmark::State &state) {
    const int bridges = static_cast<int>(state.range(0));
    char directory[] = "/tmp/bridge-road-bench-XXXXXX";
    std::unique_ptr<Engine> engine = mkdtemp(directory) != nullptr ? startEngine(directory) : nullptr;
    if (engine == nullptr) {
        state.SkipWithError("the engine did not start");
        return;
    }
    for (int i = 0; i < bridges; ++i) {
        for (char side : {'a', 'b'}) engine->createGroup(groupJson(i, side).dump().c_str());
        const nlohmann::json bridge = {{"id", "road-" + std::to_string(i)},
                                       {"groups", {groupId(i, 'a'), groupId(i, 'b')}}};
        engine->createBridge(bridge.dump().c_str());
        for (char side : {'a', 'b'}) engine->joinGroup(groupId(i, side).c_str());
    }
    Listeners listeners(bridges);
    Talkers talkers(bridges);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!allConnected(*engine, bridges) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    if (!listeners.ok() || !allConnected(*engine, bridges)) {
        state.SkipWithError("the bridges did not come up");
        engine->stop();
        engine->performCleanup();
        return;
    }

    // A quiet window first: what the bridges cost without traffic.
    uint64_t before = benchalloc::allocationCount.load();
    std::this_thread::sleep_for(2s);
    const double idlePerSecond = static_cast<double>(benchalloc::allocationCount.load() - before) / 2.0;

    talk(talkers, kWarmupFrames);
    const bool trace = std::getenv("ROAD_ALLOC_TRACE") != nullptr;
    if (trace) {
        void *warm[1];
        backtrace(warm, 1);  // loads what backtrace needs before it counts
        benchalloc::onAllocation = &traceAllocation;
    }
    uint64_t sent = 0;
    uint64_t allocations = 0;
    uint64_t heard = 0;
    for (auto _ : state) {
        const uint64_t heardBefore = listeners.heard();
        before = benchalloc::allocationCount.load();
        talk(talkers, kTimedFrames);
        allocations += benchalloc::allocationCount.load() - before;
        sent += static_cast<uint64_t>(kTimedFrames) * static_cast<uint64_t>(bridges);
        heard += listeners.heard() - heardBefore;
    }
    benchalloc::onAllocation = nullptr;
    if (trace) printTraces();
    state.counters["allocs/packet"] = static_cast<double>(allocations) / static_cast<double>(std::max<uint64_t>(1, sent));
    state.counters["allocs/s idle"] = idlePerSecond;
    state.counters["delivered"] = static_cast<double>(heard) / static_cast<double>(std::max<uint64_t>(1, sent));
    state.SetItemsProcessed(static_cast<int64_t>(sent));

    engine->stop();
    engine->performCleanup();
    std::string command = std::string("rm -rf '") + directory + "'";
    if (std::system(command.c_str()) != 0) state.SkipWithError("could not remove the data directory");
}
BENCHMARK(bridgeRoad)->ArgName("bridges")->Arg(1)->Arg(50)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
