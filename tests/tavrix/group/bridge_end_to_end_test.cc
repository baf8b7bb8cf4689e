/*
 * Runs a live engine with bridged multicast groups and judges the bridge from outside, by the
 * packets and events it produces. A synthetic talker sends RTP to group A's address, and the
 * bridge re-sends that audio on B's address. There a plain socket, drained by a collector thread,
 * captures raw packets, while in the first test a third group reports whom it hears. That test
 * checks identity, stream and sound level; the second checks that audio returns after B leaves and
 * re-joins. The groups and sockets of a test share one port and differ only by address.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/utils_uuid.h"
#include "support/engine_group_fixture.h"
#include "support/multicast_socket.h"
#include "support/loopback_sockets.h"
#include "support/wait_until.h"
#include "tavrix/codecs/g711.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/group/group.h"
#include "media/rtp_header_extension.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Both tests tell bridged packets from the talker's own by an SSRC that differs from this one.
constexpr uint32_t kTalkerSsrc = 0x0A11CE01;
constexpr const char *kTalkerNodeId = "8D6A3C1E-5B2F-4E7A-9C11-2F3B4A5D6E7F";
// G.711 takes one byte per sample, so a full frame is also 480 payload bytes; the checks on B's
// packets rely on that.
constexpr size_t kFrameSamples = 480;  // 60 ms at 8000 Hz
constexpr double kToneAmplitude = 8000;

// Reads the port number of a briefly opened socket and closes it again, so that the groups and
// sockets of the test can use the number themselves. Returns 0 if the socket or its address could
// not be had, which SetUp turns into a failure.
int32_t freeUdpPort() {
    const int socket = openLoopbackSocket(AF_INET, SOCK_DGRAM);
    sockaddr_storage address{};
    int32_t port = 0;
    if (socket >= 0 && localAddressOf(socket, address)) port = ntohs(reinterpret_cast<sockaddr_in &>(address).sin_port);
    if (socket >= 0) close(socket);
    return port;
}

// The talker T: a 1 kHz tone as G.711 u-law at 60 ms, with alias "ALICE",
// priority 3 and its node id on the first five frames and every tenth, then
// five header-only trailers with the end flag.
class ToneTalker {
public:
    // Keeps only a reference, so the socket must outlive the talker.
    explicit ToneTalker(MulticastSocket &socket) : socket_(socket) {
        // The alias is a fixed-width field padded with spaces, without a terminating zero.
        std::memset(alias_, ' ', sizeof(alias_));
        std::memcpy(alias_, "ALICE", 5);
        Utils::parseUuid(kTalkerNodeId, nodeId_);
    }
    void sendFrame() {
        std::vector<int16_t> pcm(kFrameSamples);
        // The phase runs on from frame to frame, so the tone has no jump at frame borders. At 8
        // samples per cycle a frame holds exactly 60 cycles.
        for (int16_t &s : pcm) s = static_cast<int16_t>(std::lround(kToneAmplitude * std::sin(2 * kPi * 1000 * phase_++ / 8000)));
        std::vector<uint8_t> payload(kFrameSamples);
        encodeUlawBlock(static_cast<int64_t>(kFrameSamples), pcm.data(), payload.data());
        // Counting from 0, frames 0 to 4 carry the header, then 14, 24 and so on. Of the 30 frames
        // in the first test that makes seven.
        const bool withHeader = frames_ < 5 || frames_ % 10 == 4;
        send(payload, withHeader ? 0 : -1);
        timestamp_ += kFrameSamples;
        ++frames_;
    }
    void end() {
        // Only sendFrame moves the timestamp, so the five trailers share one value while their
        // sequence numbers go on. After 30 frames they are packets 31 to 35, all at timestamp 1000
        // + 30 * 480 = 15400.
        for (int i = 0; i < 5; ++i) send({}, kHdrExtFlagEnd);
    }

private:
    // A negative flags value means no header extension at all, while 0 means an extension that
    // carries the identity with no flag set.
    void send(const std::vector<uint8_t> &payload, int flags) {
        uint8_t extension[kHdrExtMaxDataSize] = {};
        size_t extensionLength = 0;
        if (flags >= 0) {
            extensionLength = buildHeaderExtension(static_cast<uint16_t>(flags), 3, kHdrExtFieldAlias | kHdrExtFieldNodeId,
                                                   alias_, nodeId_, 0, 0, extension);
        }
        RtpPacket packet;
        packet.buildSkeleton(extensionLength, payload.empty() ? nullptr : payload.data(), payload.size());
        // The marker bit is set on the first packet, whose sequence number is 1.
        packet.buildHeader(0, sequence_ == 1, kTalkerSsrc, sequence_, timestamp_, extensionLength ? extension : nullptr,
                           extensionLength, kGroupHeaderExtensionProfile);
        ++sequence_;
        socket_.send(std::vector<uint8_t>(packet.data(), packet.data() + packet.length()));
    }

    MulticastSocket &socket_;
    uint8_t alias_[kHdrExtAliasSize];
    uint8_t nodeId_[kHdrExtNodeIdSize] = {};
    uint16_t sequence_ = 1;
    uint32_t timestamp_ = 1000;
    uint32_t phase_ = 0;
    int frames_ = 0;
};

// Yields 0 for an empty block instead of dividing by zero.
double rmsOf(const int16_t *samples, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return n == 0 ? 0 : std::sqrt(sum / static_cast<double>(n));
}

// Share of the block's energy at 1 kHz (Goertzel).
double toneShare(const int16_t *samples, size_t n) {
    const double coefficient = 2 * std::cos(2 * kPi * 1000 / 8000);
    double previous = 0, beforePrevious = 0, total = 0;
    for (size_t i = 0; i < n; ++i) {
        const double current = samples[i] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
        total += static_cast<double>(samples[i]) * samples[i];
    }
    const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    // Scaled so that a pure 1 kHz sine gives 1: with amplitude a, power is (a * n / 2)^2 and total
    // is n * a^2 / 2. Silence and an empty block have no energy and give 0.
    return total == 0 ? 0 : 2 * power / (static_cast<double>(n) * total);
}

// A and B bridged in one engine on "lo", B in multistream mode; R listens
// on B's address. The parameter puts A and B on the engine's null speaker,
// as the daemon runs them.
class BridgeEndToEndTest : public EngineGroupFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        EngineGroupFixture::SetUp();
        startEngineWithRealAudioGroups();
        port = freeUdpPort();
        ASSERT_GT(port, 0);
    }

    // The 60 ms framing equals the talker's, so a full bridged frame again holds kFrameSamples
    // samples.
    nlohmann::json groupJson(const std::string &id, const char *address, bool onNullSpeaker) const {
        return multicastAudioGroupJson(id, address, port, {{"encoder", 1}, {"framingMs", 60}},
                                       onNullSpeaker ? nlohmann::json{{"enabled", true}, {"outputId", 1}, {"inputId", -1}}
                                                     : nlohmann::json{{"enabled", false}});
    }

    // An event without JSON contributes its extra text instead, so callers must expect entries
    // that are empty or not JSON.
    std::vector<std::string> eventsFor(const std::string &name, const std::string &id) {
        std::vector<std::string> out;
        for (const auto &event : subscriber.named(name)) {
            if (event.id == id) out.push_back(event.json.empty() ? event.extra : event.json);
        }
        return out;
    }

    int32_t port = 0;
};

TEST_P(BridgeEndToEndTest, ATalkerOnAIsHeardOnBUnderItsOwnStreamWithItsIdentity) {
    const bool onNullSpeaker = GetParam();
    nlohmann::json b = groupJson("B", "239.1.1.2", onNullSpeaker);
    b["bridgeTargetOutputDetail"] = {{"mode", 1}};
    // A fatal assertion inside a helper returns only from that helper; this wrapper makes it end
    // the test as well.
    ASSERT_NO_FATAL_FAILURE(createAndJoin(groupJson("A", "239.1.1.1", onNullSpeaker)));
    ASSERT_NO_FATAL_FAILURE(createAndJoin(b));
    ASSERT_NO_FATAL_FAILURE(createAndJoin(groupJson("R", "239.1.1.2", false)));
    createBridge("AB", {"A", "B"});
    ASSERT_EQ(subscriber.count("onBridgeCreated"), 1u);

    MulticastSocket listener("239.1.1.2", port, true);
    ASSERT_TRUE(listener.ok());
    std::mutex heardMutex;
    std::vector<std::vector<uint8_t>> heard;
    std::atomic<bool> listening{true};
    // An empty receive sends the loop back to the flag, which is how the thread notices the end
    // even when no packets arrive.
    std::thread collector([&] {
        while (listening.load()) {
            std::vector<uint8_t> bytes = listener.receive(50);
            if (bytes.empty()) continue;
            std::lock_guard<std::mutex> lock(heardMutex);
            heard.push_back(std::move(bytes));
        }
    });

    MulticastSocket talkerSocket("239.1.1.1", port, false);
    ToneTalker talker(talkerSocket);
    // Paced like a live talker; nothing below is timed against it.
    for (int i = 0; i < 30; ++i) {
        talker.sendFrame();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    talker.end();

    // From the start of the collector to its join, the checks are EXPECT and not ASSERT: an early
    // return would destroy a joinable std::thread, which terminates the whole program.
    EXPECT_TRUE(waitUntil([&] { return eventsFor("onGroupRxEnded", "R").size() >= 1; }));
    // The emptied talker list follows the retired processor's drained
    // notification, which may be delivered after the rx-ended event.
    EXPECT_TRUE(waitUntil([&] {
        const std::vector<std::string> changes = eventsFor("onGroupRxSpeakersChanged", "R");
        return !changes.empty() && (changes.back().empty() || changes.back() == "<null>");
    }));
    listening = false;
    // After the join no other thread touches the captured packets, so they are read below without
    // the mutex.
    collector.join();

    EXPECT_GE(eventsFor("onGroupRxStarted", "R").size(), 1u);
    bool sawAlice = false;
    uint32_t bridgedSsrc = 0;
    for (const std::string &text : eventsFor("onGroupRxSpeakersChanged", "R")) {
        // With exceptions turned off, text that is not JSON parses to a discarded value, which the
        // next line skips.
        nlohmann::json talkers = nlohmann::json::parse(text, nullptr, false);
        if (!talkers.is_object() || !talkers.contains("list")) continue;
        for (const auto &entry : talkers["list"]) {
            if (entry.value("alias", "") != "ALICE" || entry.value("txPriority", 0) != 3) continue;
            uint8_t reported[kHdrExtNodeIdSize] = {};
            uint8_t sent[kHdrExtNodeIdSize] = {};
            const std::string nodeId = entry.value("nodeId", "");
            EXPECT_TRUE(Utils::parseUuid(nodeId.c_str(), reported)) << nodeId;
            ASSERT_TRUE(Utils::parseUuid(kTalkerNodeId, sent));
            // Compares the parsed bytes, so a difference in letter case between the two texts does
            // not matter.
            EXPECT_EQ(std::memcmp(reported, sent, sizeof(sent)), 0) << nodeId;
            // The last matching entry wins; the packets captured on B's address must all carry
            // this SSRC.
            bridgedSsrc = entry.value("ssrc", 0u);
            sawAlice = true;
        }
    }
    EXPECT_TRUE(sawAlice);
    EXPECT_NE(bridgedSsrc, kTalkerSsrc);
    const std::vector<std::string> talkerChanges = eventsFor("onGroupRxSpeakersChanged", "R");
    ASSERT_FALSE(talkerChanges.empty());
    EXPECT_TRUE(talkerChanges.back().empty() || talkerChanges.back() == "<null>")
        << "the talker list empties when T ends: " << talkerChanges.back();

    // B's frames carry the tone at T's level.
    std::vector<double> levels;
    size_t endFrames = 0;
    for (const auto &bytes : heard) {
        RtpPacket packet;
        ASSERT_TRUE(packet.load(bytes.data(), bytes.size()));
        const size_t header = packet.headerLength();
        ASSERT_GT(header, 0u);
        EXPECT_EQ((uint32_t{bytes[8]} << 24) | (uint32_t{bytes[9]} << 16) | (uint32_t{bytes[10]} << 8) | bytes[11],
                  bridgedSsrc);
        HeaderExtensionInfo info;
        // Trailers are recognised by their end flag; having no payload, they then drop out at the
        // frame size check.
        if (extractHeaderExtension(bytes.data(), bytes.size(), info) != 0 && (info.flags & kHdrExtFlagEnd) != 0) {
            ++endFrames;
        }
        const size_t n = bytes.size() - header;
        if (n != kFrameSamples) continue;
        std::vector<int16_t> pcm(n);
        decodeUlawBlock(static_cast<int64_t>(n), bytes.data() + header, pcm.data());
        // Only frames that are nearly pure tone are measured, so silence or a partly filled frame
        // cannot pull the level down.
        if (toneShare(pcm.data(), n) > 0.95) levels.push_back(rmsOf(pcm.data(), n));
    }
    EXPECT_GE(endFrames, 1u);
    ASSERT_GE(levels.size(), 10u) << "B's frames carry the tone";
    std::sort(levels.begin(), levels.end());
    const double expected = kToneAmplitude / std::sqrt(2.0);
    // The median keeps a few odd frames from deciding the result. A sine of amplitude 8000 has an
    // RMS of about 5657, so 1 dB allows roughly 5042 to 6347.
    const double db = 20 * std::log10(levels[levels.size() / 2] / expected);
    EXPECT_LT(std::fabs(db), 1.0) << db << " dB";
}

// Leave and re-join of a bridged target while its source talker keeps on.
class BridgeRejoinTest : public BridgeEndToEndTest {};

// A plain TEST_F has no parameter value, so GetParam must not be called here; both groups are set
// up without a speaker.
TEST_F(BridgeRejoinTest, ARejoinedTargetCarriesATalkerWhoNeverStopped) {
    nlohmann::json b = groupJson("B", "239.1.1.2", false);
    b["bridgeTargetOutputDetail"] = {{"mode", 1}};
    ASSERT_NO_FATAL_FAILURE(createAndJoin(groupJson("A", "239.1.1.1", false)));
    ASSERT_NO_FATAL_FAILURE(createAndJoin(b));
    createBridge("AB", {"A", "B"});
    ASSERT_EQ(subscriber.count("onBridgeCreated"), 1u);

    MulticastSocket listener("239.1.1.2", port, true);
    ASSERT_TRUE(listener.ok());
    std::atomic<size_t> bridged{0};
    std::atomic<bool> running{true};
    std::thread collector([&] {
        while (running.load()) {
            std::vector<uint8_t> bytes = listener.receive(50);
            // The fixed RTP header is 12 bytes; a shorter or empty result has no complete SSRC to
            // read.
            if (bytes.size() < 12) continue;
            const uint32_t ssrc =
                (uint32_t{bytes[8]} << 24) | (uint32_t{bytes[9]} << 16) | (uint32_t{bytes[10]} << 8) | bytes[11];
            if (ssrc != kTalkerSsrc) ++bridged;
        }
    });
    MulticastSocket talkerSocket("239.1.1.1", port, false);
    ToneTalker talker(talkerSocket);
    // Once started, this thread alone uses the talker, and it sends the trailers itself after the
    // flag drops.
    std::thread speaking([&] {
        while (running.load()) {
            talker.sendFrame();
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        talker.end();
    });
    // Both threads loop on the same flag, so it must fall before the joins. As both must be
    // joined, no ASSERT may return between their start and this call.
    auto stopAll = [&] {
        running = false;
        speaking.join();
        collector.join();
    };

    EXPECT_TRUE(waitUntil([&] { return bridged.load() >= 3; }));
    engine->leaveGroup("B");
    EXPECT_TRUE(waitUntil([&] { return eventsFor("onGroupLeft", "B").size() == 1; }));
    settle();
    engine->joinGroup("B");
    // Events add up over the test: the first connection came from createAndJoin, the second is the
    // re-join.
    EXPECT_TRUE(waitUntil([&] { return eventsFor("onGroupConnected", "B").size() == 2; }));
    // The counter still holds the packets from before the leave, so only growth past this point
    // shows that the stream is back. Three more frames take about 180 ms at the talker's pace.
    const size_t beforeRejoin = bridged.load();
    // A transmitter kept across the leave would stay silent until the
    // talker stopped; the bound is generous for a loaded machine and far
    // below that.
    EXPECT_TRUE(waitUntil([&] { return bridged.load() >= beforeRejoin + 3; }, std::chrono::seconds(3)));
    stopAll();
}

// Runs the first test once per speaker setup, with a readable name for each; the re-join test
// takes no part in this.
INSTANTIATE_TEST_SUITE_P(Speakers, BridgeEndToEndTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "NullSpeaker" : "Speakerless";
                         });

} // namespace
