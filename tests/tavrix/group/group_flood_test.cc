// A flood of new SSRCs on a bridged group, over real sockets in a network
// namespace of the test's own: the group keeps at most its processor limit,
// the engine stays responsive, memory stays bounded and a live talker is
// still carried across the bridge.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/rtp_header_extension.h"
#include "support/engine_group_fixture.h"
#include "support/multicast_socket.h"
#include "support/net_namespace.h"
#include "support/wait_until.h"
#include "tavrix/codecs/g711.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/group/group.h"

namespace {

constexpr int32_t kFloodPort = 47120;  // inside the test's own namespace
constexpr uint32_t kLiveSsrc = 0x0B0B0B01;
constexpr size_t kFloodFrameSamples = 160;
// The flood: kFloodPerTick new SSRCs every kFloodTickMs, kFloodTicks times
// (2,000 new SSRCs per second for 4 s).
constexpr int kFloodPerTick = 20;
constexpr int kFloodTickMs = 10;
constexpr int kFloodTicks = 400;
// Resident memory may grow by this much over the whole flood. The sanitizers
// hold freed memory back for a while, so the ceiling is loose; without the
// processor limit the flood builds one processor, decoder and bridge
// encoder per SSRC and goes far past it.
constexpr long kFloodRssCeilingMb = 300;

long residentMb() {
    long pages = 0;
    long resident = 0;
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
    std::fclose(statm);
    return read == 2 ? resident * sysconf(_SC_PAGESIZE) / (1024 * 1024) : -1;
}

// One 20 ms G.711 u-law frame of a 1 kHz tone (or silence) with a talker
// header extension, as an SSRC of its own.
std::vector<uint8_t> floodFrame(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, bool tone, uint32_t phase) {
    std::vector<int16_t> pcm(kFloodFrameSamples, 0);
    if (tone) {
        for (size_t i = 0; i < pcm.size(); ++i) {
            pcm[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * 3.14159265358979 * 1000 * (phase + i) / 8000)));
        }
    }
    std::vector<uint8_t> payload(kFloodFrameSamples);
    encodeUlawBlock(static_cast<int64_t>(kFloodFrameSamples), pcm.data(), payload.data());
    uint8_t alias[kHdrExtAliasSize];
    std::memset(alias, ' ', sizeof(alias));
    std::snprintf(reinterpret_cast<char *>(alias), sizeof(alias), "%08X", ssrc);
    alias[8] = ' ';
    const uint8_t nodeId[kHdrExtNodeIdSize] = {};
    uint8_t extension[kHdrExtMaxDataSize] = {};
    const size_t extensionLength = buildHeaderExtension(0, 1, kHdrExtFieldAlias, alias, nodeId, 0, 0, extension);
    RtpPacket packet;
    packet.buildSkeleton(extensionLength, payload.data(), payload.size());
    packet.buildHeader(0, sequence == 1, ssrc, sequence, timestamp, extension, extensionLength,
                       kGroupHeaderExtensionProfile);
    return std::vector<uint8_t>(packet.data(), packet.data() + packet.length());
}

struct FloodCounts {
    size_t active = 0;
    size_t zombies = 0;
    size_t transmitters = 0;
};

// A and B bridged (B in multistream mode, both on the null speaker, as the
// daemon runs them) in a namespace of the test's own.
class GroupFloodTest : public EngineGroupFixture {
protected:
    void SetUp() override {
        // Before the engine: its threads, and the sockets they open, live in
        // the namespace of the thread that starts them.
        ASSERT_TRUE(ns_.enter()) << "cannot make a network namespace for the flood test: " << ns_.error();
        EngineGroupFixture::SetUp();
        startEngineWithRealAudioGroups();
    }
    void TearDown() override {
        EngineGroupFixture::TearDown();
        engine.reset();
    }

    static nlohmann::json floodGroupJson(const std::string &id, const char *address) {
        return multicastAudioGroupJson(id, address, kFloodPort, {{"encoder", 1}, {"framingMs", 20}},
                                       {{"enabled", true}, {"outputId", 1}, {"inputId", -1}});
    }

    FloodCounts counts() {
        FloodCounts c;
        onMain([&] {
            if (Group *a = engine->findGroup("A")) {
                c.active = a->activeInboundProcessorCount();
                c.zombies = a->zombieInboundProcessorCount();
            }
            if (Group *b = engine->findGroup("B")) c.transmitters = b->bridgeTransmitterCount();
        });
        return c;
    }

    NetNamespace ns_;
};

TEST_F(GroupFloodTest, NewSsrcFloodStaysWithinTheLimitsAndALiveTalkerIsStillBridged) {
    nlohmann::json b = floodGroupJson("B", "239.7.7.2");
    b["bridgeTargetOutputDetail"] = {{"mode", 1}};
    ASSERT_NO_FATAL_FAILURE(createAndJoin(floodGroupJson("A", "239.7.7.1")));
    ASSERT_NO_FATAL_FAILURE(createAndJoin(b));
    createBridge("AB", {"A", "B"});
    ASSERT_EQ(subscriber.count("onBridgeCreated"), 1u);

    // The live talker's SSRC as B sends it is the only one carrying the tone.
    MulticastSocket listener("239.7.7.2", kFloodPort, true);
    ASSERT_TRUE(listener.ok());
    std::atomic<bool> flooding{true};
    std::atomic<size_t> toneFramesDuringFlood{0};
    std::thread collector([&] {
        while (flooding.load()) {
            const std::vector<uint8_t> bytes = listener.receive(20);
            RtpPacket packet;
            if (bytes.empty() || !packet.load(bytes.data(), bytes.size())) continue;
            const size_t header = packet.headerLength();
            if (header == 0 || bytes.size() - header != kFloodFrameSamples) continue;
            std::vector<int16_t> pcm(kFloodFrameSamples);
            decodeUlawBlock(static_cast<int64_t>(kFloodFrameSamples), bytes.data() + header, pcm.data());
            double energy = 0;
            for (int16_t s : pcm) energy += static_cast<double>(s) * s;
            if (std::sqrt(energy / kFloodFrameSamples) > 2000) toneFramesDuringFlood.fetch_add(1);
        }
    });

    MulticastSocket sender("239.7.7.1", kFloodPort, false);
    // The live talker starts first and keeps talking every 20 ms.
    uint16_t liveSequence = 1;
    auto sendLive = [&] {
        sender.send(floodFrame(kLiveSsrc, liveSequence, 1000u + liveSequence * kFloodFrameSamples, true,
                               liveSequence * kFloodFrameSamples));
        ++liveSequence;
    };
    for (int i = 0; i < 25; ++i) {
        sendLive();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    const long rssBefore = residentMb();
    const size_t limit = 64;  // the default processor limit of a group
    FloodCounts highest;
    uint32_t floodSsrc = 0x50000000;
    const size_t toneBefore = toneFramesDuringFlood.load();
    for (int tick = 0; tick < kFloodTicks; ++tick) {
        for (int i = 0; i < kFloodPerTick; ++i) sender.send(floodFrame(++floodSsrc, 1, 0, false, 0));
        if (tick % 2 == 0) sendLive();
        if (tick % 20 == 0) {
            // The engine's queue answers during the flood.
            const FloodCounts now = counts();
            highest.active = std::max(highest.active, now.active);
            highest.zombies = std::max(highest.zombies, now.zombies);
            highest.transmitters = std::max(highest.transmitters, now.transmitters);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kFloodTickMs));
    }
    const long rssAfter = residentMb();
    const FloodCounts last = counts();
    flooding = false;
    collector.join();

    EXPECT_LE(std::max(highest.active, last.active), limit);
    EXPECT_LE(std::max(highest.zombies, last.zombies), limit);
    EXPECT_LE(std::max(highest.transmitters, last.transmitters), limit);
    EXPECT_LT(rssAfter - rssBefore, kFloodRssCeilingMb) << rssBefore << " MB before, " << rssAfter << " MB after";
    // 4 s of the live talker at 50 frames per second: a good part is carried.
    EXPECT_GE(toneFramesDuringFlood.load() - toneBefore, 50u);
    bool liveStillKept = false;
    onMain([&] {
        Group *a = engine->findGroup("A");
        liveStillKept = a != nullptr && a->findInboundProcessor(kLiveSsrc, false) != nullptr;
    });
    EXPECT_TRUE(liveStillKept);
}

} // namespace
