// One talker's 20 ms G.711 frame through the inbound RTP processor per
// iteration: the packet goes into the jitter queue (decode included) and a
// 160-sample poll takes a frame out. "allocs/iter" counts operator new calls
// during the timed loop; after warm-up it must stay at 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "allocation_counter.h"
#include "support/inbound_rtp_owner_double.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/group/inbound_rtp_processor.h"

using benchalloc::allocationCount;

namespace {

constexpr uint32_t kFrameSamples = 160;

std::vector<uint8_t> g711Frame() {
    std::vector<uint8_t> payload(kFrameSamples, 0xD5);
    RtpPacket packet;
    packet.buildSkeleton(0, payload.data(), payload.size());
    packet.buildHeader(0, false, 0x11223344, 1, 0, nullptr, 0, 0);
    return std::vector<uint8_t>(packet.data(), packet.data() + packet.length());
}

void setSequence(std::vector<uint8_t> &bytes, uint16_t sequence) {
    const uint32_t timestamp = static_cast<uint32_t>(sequence) * kFrameSamples;
    bytes[2] = static_cast<uint8_t>(sequence >> 8);
    bytes[3] = static_cast<uint8_t>(sequence);
    bytes[4] = static_cast<uint8_t>(timestamp >> 24);
    bytes[5] = static_cast<uint8_t>(timestamp >> 16);
    bytes[6] = static_cast<uint8_t>(timestamp >> 8);
    bytes[7] = static_cast<uint8_t>(timestamp);
}

void BM_InsertAndPollOneFrame(benchmark::State &state) {
    InboundRtpOwnerDouble owner;
    ConfigurationObjects::RtpProfile profile;
    profile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;
    profile.jitterMinMs = 20;
    InboundRtpProcessor processor(&owner, 0x11223344, profile);
    std::vector<uint8_t> bytes = g711Frame();
    std::vector<int16_t> out(kFrameSamples);
    InboundRtpProcessor::PacketChanges changes;
    uint16_t sequence = 1;
    // Warm-up: fill to the release depth, grow the queue and the pool.
    for (int i = 0; i < 64; i++) {
        setSequence(bytes, sequence++);
        processor.processPacket(bytes.data(), bytes.size(), changes);
        if (i >= 8) processor.pollSourceAudio(out.data(), kFrameSamples, false);
    }
    const uint64_t before = allocationCount.load();
    for (auto _ : state) {
        setSequence(bytes, sequence++);
        if (sequence == 0) sequence = 1;
        benchmark::DoNotOptimize(processor.processPacket(bytes.data(), bytes.size(), changes));
        benchmark::DoNotOptimize(processor.pollSourceAudio(out.data(), kFrameSamples, false));
    }
    state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(allocationCount.load() - before),
                                                       benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertAndPollOneFrame);

}  // namespace

BENCHMARK_MAIN();
