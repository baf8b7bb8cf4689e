// The group receive path against a bare socket: G.711 RTP datagrams from a
// loopback sender through the group's UdpSocketConnection, the intake,
// "engineMainQ", decryption and the talker's inbound processor (decode into
// the jitter queue, a poller thread draining it like an audio device), and
// the same datagrams from the same sender through a plain recv + memcpy loop,
// in the same run. 1 and 8 talkers, clear and AES-256-CBC (the bare loop gets
// the same encrypted bytes and does not decrypt them).
//
// Each iteration sends a batch in steps and waits until the receiver has
// taken every datagram of a step before the next, so the kernel drops
// nothing and both rates count datagrams that went all the way through.
// Targets: group rate at least 0.5 times the bare rate of the same row with
// no cipher; "allocs/packet" near 0 after warm-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "allocation_counter.h"
#include "config/group.h"
#include "shared/transformer.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/production_engine_factories.h"
#include "tavrix/group/group.h"
#include "tavrix/group/inbound_rtp_processor.h"

namespace {

constexpr size_t kFrameSamples = 160;
constexpr int kBatch = 256;
// Datagrams in flight at most: well inside a loopback socket's buffer.
constexpr int kStep = 32;
// Crypto passwords are hexadecimal.
constexpr char kPassword[] = "00112233445566778899AABBCCDDEEFF";
constexpr int kWarmupBatches = 4;
constexpr int kIterations = 150;

// Per run: the first datagram of each talker, warm-up and timed batches.
size_t datagramsPerRun(int talkers) {
    return static_cast<size_t>(talkers) + static_cast<size_t>(kWarmupBatches + kIterations) * kBatch;
}

int freeUdpPort() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(s, reinterpret_cast<sockaddr *>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

bool waitFor(const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// An initialised engine with a policy; started only when asked.
std::unique_ptr<Engine> makeEngine(const std::string &directory, bool start) {
    auto engine = std::make_unique<Engine>(productionEngineFactories());
    engine->performInitialization();
    const nlohmann::json policy = {{"dataDirectory", directory},
                                   {"audio", {{"hardwareEnabled", false}}},
                                   {"networking", {{"defaultNic", "lo"}}},
                                   {"database", {{"enabled", false}}},
                                   {"timelines", {{"enabled", false}}},
                                   // Relay links are not used: any text will do.
                                   {"security", {{"certificate", {{"certificate", "c"}, {"key", "k"}}}}}};
    if (!engine->setPolicy(policy.dump().c_str())) return nullptr;
    if (start && !engine->start()) return nullptr;
    return engine;
}

nlohmann::json groupJson(int port, bool cipher) {
    nlohmann::json json = {{"id", "bench"},
                           {"type", 1},
                           {"interfaceName", "lo"},
                           {"rx", {{"address", "127.0.0.1"}, {"port", port}}},
                           {"tx", {{"address", "127.0.0.1"}, {"port", port}}},
                           {"txAudio", {{"encoder", 1}}},
                           {"audio", {{"enabled", false}}},
                           {"timeline", {{"enabled", false}}}};
    if (cipher) json["cryptoPassword"] = kPassword;
    return json;
}

// Every datagram a run sends, made before it starts so that the sender
// allocates nothing while timed: G.711 mu-law frames of 20 ms, the talkers
// taking turns, each talker's sequence number rising, encrypted as the group
// expects when asked.
class Datagrams {
public:
    Datagrams(int talkers, bool cipher, Engine &engine, size_t total) {
        Group *encrypting = nullptr;
        if (cipher) {
            // A group with the same password encrypts as a sender would.
            encrypting = new Group();
            encrypting->addRef();
            encrypting->setEngine(&engine);
            encrypting->setId("encrypting");
            ConfigurationObjects::Group configuration;
            configuration.id = "encrypting";
            configuration.type = ConfigurationObjects::Group::gtAudio;
            configuration.audio.enabled = false;
            configuration.cryptoPassword = kPassword;
            int32_t reason = 0;
            encrypting->configure(configuration, &reason);
        }
        all_.reserve(total);
        for (size_t i = 0; i < total; ++i) {
            const uint32_t ssrc = 0x10000000u + static_cast<uint32_t>(i % static_cast<size_t>(talkers));
            const auto sequence = static_cast<uint16_t>(i / static_cast<size_t>(talkers) + 1);
            RtpPacket packet;
            std::vector<uint8_t> payload(kFrameSamples, static_cast<uint8_t>(0x80 + (i % 64)));
            packet.buildSkeleton(0, payload.data(), payload.size());
            packet.buildHeader(0, false, ssrc, sequence, static_cast<uint32_t>(sequence) * kFrameSamples, nullptr,
                               0, 0);
            std::vector<uint8_t> bytes(packet.data(), packet.data() + packet.length());
            if (encrypting != nullptr && encrypting->encryptor() != nullptr) {
                std::vector<uint8_t> out(bytes.size() + 32);
                size_t length = 0;
                encrypting->encryptor()->transform(bytes.data(), bytes.size(), 0, out.data(), length);
                out.resize(length);
                bytes.swap(out);
            }
            all_.push_back(std::move(bytes));
        }
        if (encrypting != nullptr) encrypting->release();
    }
    // A run sends exactly as many datagrams as were made, so sequence
    // numbers never go back.
    const std::vector<uint8_t> &next() { return all_[index_++ % all_.size()]; }

private:
    std::vector<std::vector<uint8_t>> all_;
    size_t index_ = 0;
};

struct Sender {
    explicit Sender(int port) {
        socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(static_cast<uint16_t>(port));
    }
    ~Sender() { close(socket); }
    void send(const std::vector<uint8_t> &bytes) {
        sendto(socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&target), sizeof(target));
    }
    int socket = -1;
    sockaddr_in target{};
};

// Sends kBatch datagrams in steps of kStep, each step once the receiver's
// count has caught up with what was sent. false when it stalls (datagrams
// refused or lost).
bool sendBatch(Sender &sender, Datagrams &datagrams, uint64_t &sent, const std::function<uint64_t()> &received) {
    for (int i = 0; i < kBatch; i += kStep) {
        for (int j = 0; j < kStep; ++j) sender.send(datagrams.next());
        sent += kStep;
        if (!waitFor([&] { return received() >= sent; })) return false;
    }
    return true;
}

// Warm-up, then the timed batches.
void runBatches(benchmark::State &state, Sender &sender, Datagrams &datagrams, uint64_t &sent,
                const std::function<uint64_t()> &received, uint64_t &allocations) {
    bool flowing = true;
    for (int i = 0; i < kWarmupBatches && flowing; ++i) flowing = sendBatch(sender, datagrams, sent, received);
    const uint64_t before = benchalloc::allocationCount.load();
    for (auto _ : state) {
        if (!flowing || !sendBatch(sender, datagrams, sent, received)) {
            state.SkipWithError("datagrams did not get through");
            break;
        }
    }
    allocations = benchalloc::allocationCount.load() - before;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

void groupReceive(benchmark::State &state) {
    const int talkers = static_cast<int>(state.range(0));
    const bool cipher = state.range(1) != 0;
    char directory[] = "/tmp/group-receive-bench-XXXXXX";
    std::unique_ptr<Engine> engine = mkdtemp(directory) != nullptr ? makeEngine(directory, true) : nullptr;
    if (engine == nullptr) {
        state.SkipWithError("the engine did not start");
        return;
    }
    const int port = freeUdpPort();
    engine->createGroup(groupJson(port, cipher).dump().c_str());
    engine->joinGroup("bench");
    Group *group = nullptr;
    bool ready = waitFor([&] {
        bool ok = false;
        engine->engineMainQ().submitAndWait("bench", [&] {
            group = engine->findGroup("bench");
            ok = group != nullptr && group->isConnected();
        });
        return ok;
    });

    Sender sender(port);
    Datagrams datagrams(talkers, cipher, *engine, datagramsPerRun(talkers));
    std::vector<InboundRtpProcessor *> processors;
    uint64_t sent = 0;
    if (ready) {
        // One datagram per talker makes the processors; without a speaker
        // they do not queue until told to.
        for (int i = 0; i < talkers; ++i) sender.send(datagrams.next());
        sent = static_cast<uint64_t>(talkers);
        ready = waitFor([&] {
            bool all = false;
            engine->engineMainQ().submitAndWait("bench", [&] {
                all = group->activeInboundProcessorCount() == static_cast<size_t>(talkers);
                if (!all) return;
                processors.clear();
                for (int i = 0; i < talkers; ++i) {
                    InboundRtpProcessor *processor = group->findInboundProcessor(0x10000000u + i, false);
                    processor->setQueueingEnabled(true);
                    processors.push_back(processor);
                }
            });
            return all;
        });
    }
    if (!ready) {
        state.SkipWithError("the group did not connect or make its processors");
        engine->stop();
        engine->performCleanup();
        return;
    }

    // The device: drains every processor as fast as it can.
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        std::vector<int16_t> out(kFrameSamples);
        while (!stop.load(std::memory_order_relaxed)) {
            for (InboundRtpProcessor *processor : processors) {
                processor->pollSourceAudio(out.data(), kFrameSamples, false);
            }
            std::this_thread::yield();
        }
    });
    auto received = [&]() {
        uint64_t n = 0;
        for (InboundRtpProcessor *processor : processors) n += processor->stats().packetsReceived;
        return n;
    };
    uint64_t allocations = 0;
    runBatches(state, sender, datagrams, sent, received, allocations);
    state.counters["allocs/packet"] =
        static_cast<double>(allocations) / static_cast<double>(std::max<int64_t>(1, state.iterations() * kBatch));

    stop = true;
    poller.join();
    engine->stop();
    engine->performCleanup();
}
BENCHMARK(groupReceive)
    ->ArgNames({"talkers", "cipher"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Iterations(kIterations)
    ->UseRealTime();

void bareRecv(benchmark::State &state) {
    const int talkers = static_cast<int>(state.range(0));
    const bool cipher = state.range(1) != 0;
    // Only the encryptor of a configured group is used: no engine start.
    char directory[] = "/tmp/group-receive-bench-XXXXXX";
    std::unique_ptr<Engine> engine = mkdtemp(directory) != nullptr ? makeEngine(directory, false) : nullptr;
    if (engine == nullptr) {
        state.SkipWithError("no engine");
        return;
    }
    const int port = freeUdpPort();
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(receiver, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        state.SkipWithError("bind failed");
        close(receiver);
        engine->performCleanup();
        return;
    }
    timeval timeout{0, 100000};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    std::atomic<uint64_t> count{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        uint8_t buffer[2048];
        uint8_t copy[2048];
        while (!stop.load(std::memory_order_relaxed)) {
            const ssize_t n = recv(receiver, buffer, sizeof(buffer), 0);
            if (n <= 0) continue;
            std::memcpy(copy, buffer, static_cast<size_t>(n));
            benchmark::DoNotOptimize(copy);
            count.fetch_add(1, std::memory_order_release);
        }
    });
    Sender sender(port);
    Datagrams datagrams(talkers, cipher, *engine, datagramsPerRun(talkers));
    uint64_t sent = 0;
    uint64_t allocations = 0;
    runBatches(state, sender, datagrams, sent, [&]() { return count.load(std::memory_order_acquire); },
               allocations);
    stop = true;
    reader.join();
    close(receiver);
    engine->performCleanup();
}
BENCHMARK(bareRecv)
    ->ArgNames({"talkers", "cipher"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Iterations(kIterations)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
