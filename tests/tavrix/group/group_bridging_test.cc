#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/buffer_pool.h"
#include "media/i_pooled_object.h"
#include "media/i_pooled_packet.h"
#include "media/referenced_buffer.h"
#include "media/rtp_header_extension.h"
#include "net/i_datagram_socket_connection.h"
#include "support/audio_device_doubles.h"
#include "support/real_group_fixture.h"
#include "support/wait_until.h"
#include "tavrix/codecs/g711.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/group/bridge_transmitter.h"
#include "tavrix/group/engine_process_values.h"
#include "tavrix/group/safe_ring_buffer.h"

namespace {

// A transmit connection that keeps a copy of every packet handed to it.
class RecordingConnection : public IDatagramSocketConnection {
public:
    RecordingConnection() : IDatagramSocketConnection("bridge-test", 0, nullptr, 0) {}
    bool start() override { return true; }
    bool stop() override { return true; }
    void enqueue(ReferencedBuffer *buffer) override { buffer->release(); }
    bool enqueue(IPooledPacket *packet) override {
        sent.emplace_back(packet->data(), packet->data() + packet->length());
        packet->pooledObject()->release();
        return true;
    }
    bool isQueueEmpty() override { return true; }

    std::vector<std::vector<uint8_t>> sent;
};

// One sent RTP packet, read back.
struct Frame {
    bool marker = false;
    uint8_t payloadType = 0;
    uint32_t ssrc = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    bool hasExtension = false;
    uint16_t extensionFlags = 0;
    std::vector<uint8_t> payload;
};

Frame readFrame(const std::vector<uint8_t> &bytes) {
    Frame f;
    f.marker = (bytes[1] & 0x80) != 0;
    f.payloadType = bytes[1] & 0x7f;
    f.sequence = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
    f.timestamp = (uint32_t{bytes[4]} << 24) | (uint32_t{bytes[5]} << 16) | (uint32_t{bytes[6]} << 8) | bytes[7];
    f.ssrc = (uint32_t{bytes[8]} << 24) | (uint32_t{bytes[9]} << 16) | (uint32_t{bytes[10]} << 8) | bytes[11];
    size_t offset = 12;
    if ((bytes[0] & 0x10) != 0) {
        f.hasExtension = true;
        EXPECT_EQ((bytes[12] << 8) | bytes[13], kGroupHeaderExtensionProfile);
        const size_t words = static_cast<size_t>((bytes[14] << 8) | bytes[15]);
        f.extensionFlags = static_cast<uint16_t>((bytes[16] << 8) | bytes[17]);
        offset = 16 + 4 * words;
    }
    f.payload.assign(bytes.begin() + static_cast<long>(offset), bytes.end());
    return f;
}

// A talker's 20 ms G.711 frame of silence.
std::vector<uint8_t> ulawRtp(uint32_t ssrc, uint16_t sequence) {
    const std::vector<uint8_t> payload(160, 0xff);
    RtpPacket packet;
    EXPECT_TRUE(packet.buildSkeleton(0, payload.data(), payload.size()));
    EXPECT_TRUE(packet.buildHeader(0, false, ssrc, sequence, 160u * sequence, nullptr, 0, 0));
    return std::vector<uint8_t>(packet.data(), packet.data() + packet.length());
}

class BridgeProbe : public GroupProbe {
public:
    using Group::bridgePeers_;
    using Group::startTxTimer;
    using Group::stopTxTimer;
    using Group::joined_;
    using Group::pollInboundProcessorsForBridge;
    using Group::processInboundPacket;
    using Group::noteReceiveShed;
    using Group::rxPriority_;
    using Group::speaker_;
    using Group::txConnection_;
    using Group::txTimerPeriodNs_;
};

// Real audio groups at 8000 Hz mono (the daemon's format) on a manual clock,
// fed bridge input directly and sending into a recording connection.
class GroupBridgingTest : public RealGroupFixture {
protected:
    void SetUp() override {
        extraFactories = [](EngineFactories &factories) {
            factories.makeGroup = []() -> Group * { return new BridgeProbe(); };
        };
        RealGroupFixture::SetUp();
    }
    void beforeStart() override {
        policy.json["audio"]["internalRate"] = 8000;
        policy.json["audio"]["internalChannels"] = 1;
    }
    void TearDown() override {
        if (engine != nullptr) {
            onMain([this] {
                for (BridgeProbe *group : made_) group->txConnection_ = nullptr;
            });
        }
        RealGroupFixture::TearDown();
    }

    BridgeProbe *target(int mode, const nlohmann::json &txAudio = {}) {
        nlohmann::json json = audioGroupJson("t" + std::to_string(made_.size()));
        json["bridgeTargetOutputDetail"] = {{"mode", mode}};
        for (const auto &item : txAudio.items()) json["txAudio"][item.key()] = item.value();
        create(json);
        auto *group = static_cast<BridgeProbe *>(probe(json["id"]));
        EXPECT_NE(group, nullptr);
        if (group == nullptr) return nullptr;
        onMain([&] {
            group->setClock(&clock);
            group->txConnection_ = &connection;
            // The tests tick the transmitters themselves: the transmit timer
            // counts as running, so it is never registered.
            group->txTimerPeriodNs_ = 1;
        });
        made_.push_back(group);
        return group;
    }

    // Bridge input as the polling task hands it over.
    void queue(BridgeProbe *group, uint32_t ssrc, const std::vector<int16_t> &pcm,
               const std::vector<uint8_t> &header = {}, uint64_t originMs = 0) {
        onMain([&] {
            ReferencedBuffer *audio = pcm.empty() ? nullptr : engine->allocateInputAudioBuffer(pcm.data(), pcm.size());
            ReferencedBuffer *extension =
                header.empty() ? nullptr : engine->allocateInboundPacketBuffer(header.data(), header.size());
            group->queueToTransmitter(ssrc, extension, audio, originMs);
            if (audio != nullptr) audio->release();
            if (extension != nullptr) extension->release();
        });
    }
    void tick(BridgeProbe *group) {
        onMain([&] { group->runBridgeTransmitters(); });
    }
    std::vector<Frame> frames() {
        std::vector<Frame> out;
        onMain([&] {
            for (const auto &bytes : connection.sent) out.push_back(readFrame(bytes));
        });
        return out;
    }
    size_t transmitters(BridgeProbe *group) {
        size_t n = 0;
        onMain([&] { n = group->bridgeTransmitterCount(); });
        return n;
    }
    size_t linesWith(const std::string &text) {
        size_t n = 0;
        for (const auto &line : logger.lines()) n += line.text.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    static std::vector<uint8_t> flagsHeader(uint16_t flags) {
        return {static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags & 0xff), 0, 0};
    }

    RecordingConnection connection;

private:
    std::vector<BridgeProbe *> made_;
};

constexpr int kMultistream = 1;
constexpr int kMixed = 2;

TEST(SafeRingBufferTest, KeepsTheNewestSamplesAndReadsAcrossTheWrap) {
    struct Case {
        const char *name;
        std::vector<size_t> writes;
    };
    const Case cases[] = {
        {"9000 in steps", {800, 800, 800, 800, 800, 800, 800, 800, 800, 800, 800, 200}},
        {"one block of 9000", {9000}},
        {"odd steps", {7999, 2, 999}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SafeRingBuffer<short int, 8000> ring;
        short next = 0;
        size_t total = 0;
        for (size_t n : c.writes) {
            std::vector<short> block(n);
            for (short &s : block) s = next++;
            ring.write(block.data(), block.size());
            total += n;
        }
        ASSERT_EQ(total, 9000u);
        EXPECT_EQ(ring.held(), 8000u);
        std::vector<short> out(8000);
        short tooMuch[1];
        ASSERT_TRUE(ring.read(out.data(), 8000));
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<short>(1000 + i)) << i;
        EXPECT_FALSE(ring.read(tooMuch, 1));
    }
    SafeRingBuffer<short int, 8000> ring;
    std::vector<short> some(10, 7);
    ring.write(some.data(), some.size());
    EXPECT_FALSE(ring.read(nullptr, 1));
    EXPECT_FALSE(ring.read(some.data(), 0));
    EXPECT_FALSE(ring.read(some.data(), 11));
    EXPECT_EQ(ring.held(), 10u);
}

// A ring that holds more packets than it keeps marks for (one that keeps
// what owed transmit ticks will take) never takes a sample for younger than
// it is: what is older than the bound is found old, whatever the count of
// packets, at the cost of a frame or so taken for older.
TEST(BridgeTransmitterTest, MoreBlocksThanMarksAreNeverTakenForYounger) {
    BridgeTransmitter transmitter;
    constexpr uint64_t kBlocks = 40;
    for (uint64_t i = 0; i < kBlocks; ++i) transmitter.markOrigin(1000 + 20 * i, 160);
    for (const uint64_t cutoff : {1001u, 1100u, 1400u, 1780u}) {
        SCOPED_TRACE(cutoff);
        const uint64_t older = (cutoff - 1000 + 19) / 20 * 160;
        const uint64_t found = transmitter.samplesOlderThan(cutoff, kBlocks * 160);
        EXPECT_GE(found, older);
        EXPECT_LE(found, older + 3 * 160);
    }
}

TEST_F(GroupBridgingTest, AMultistreamTransmitterHoldsThreeFramesBeforeItsFirst) {
    BridgeProbe *group = target(kMultistream, {{"framingMs", 60}, {"initialHeaderBurst", 2}});
    ASSERT_NE(group, nullptr);
    onMain([&] { EXPECT_EQ(group->bridgePcmSamplesNeededForTransmission(), 480u); });
    const std::vector<int16_t> block(480, 1000);
    for (int i = 0; i < 2; ++i) {
        queue(group, 77, block);
        tick(group);
    }
    EXPECT_TRUE(frames().empty()) << "960 samples are not yet enough";
    queue(group, 77, block);
    tick(group);
    std::vector<Frame> sent = frames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].marker);
    EXPECT_EQ(sent[0].payloadType, 0);
    EXPECT_NE(sent[0].ssrc, 77u);
    EXPECT_EQ(sent[0].payload.size(), 480u);
    ASSERT_TRUE(sent[0].hasExtension);
    EXPECT_EQ(sent[0].extensionFlags, kHdrExtFlagStart);
    // The reserve drains one frame per tick, then the stream holds.
    tick(group);
    tick(group);
    tick(group);
    sent = frames();
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_FALSE(sent[i].marker);
        EXPECT_EQ(sent[i].ssrc, sent[0].ssrc);
        EXPECT_EQ(sent[i].sequence, static_cast<uint16_t>(sent[0].sequence + i));
        EXPECT_EQ(sent[i].timestamp, sent[0].timestamp + 480 * i);
    }
    EXPECT_TRUE(sent[1].hasExtension);
    EXPECT_FALSE(sent[2].hasExtension);
}

// Polled audio that the transmit ticks do not take in time (an engine behind
// its load runs them late) is not kept for later: the ring holds one poll's
// block and four frames, the newest, so the stream goes on that much behind
// its source at most, not a second.
TEST_F(GroupBridgingTest, ATransmitterRingHoldsAPollAndFourFramesAtMost) {
    BridgeProbe *group = target(kMultistream, {{"framingMs", 20}, {"initialHeaderBurst", 0}});
    ASSERT_NE(group, nullptr);
    std::vector<int16_t> block(Group::kBridgePollSamples);
    for (int i = 0; i < 10; ++i) {
        std::fill(block.begin(), block.end(), static_cast<int16_t>(1000 + 100 * i));
        queue(group, 21, block);
    }
    onMain([&] { EXPECT_EQ(group->bridgeFrameSamples(), 160u); });
    for (int i = 0; i < 40; ++i) tick(group);
    size_t audioFrames = 0;
    for (const Frame &frame : frames()) audioFrames += frame.payload.empty() ? 0 : 1;
    EXPECT_EQ(audioFrames, (Group::kBridgePollSamples + 4 * 160) / 160);
    // Every sample dropped is counted where the status report reads it.
    EXPECT_EQ(engineProcessValues().shedding.ringBoundSamples.load(),
              10 * Group::kBridgePollSamples - (Group::kBridgePollSamples + 4 * 160));
    EXPECT_EQ(linesWith("bridge transmitters held more than 180 ms of audio - the oldest was dropped"), 1u);
}

// An engine behind its timer (a core busy starting hundreds of streams at
// once) owes the transmit ticks it has not run: they take their frames once
// they run, so the ring keeps those frames beyond its bound, and the stream
// loses none of what the polls that came meanwhile handed over. While its
// sources shed what they receive (an engine beyond its load) the bound
// holds as it is: what the owed ticks would take comes too late.
TEST_F(GroupBridgingTest, ARingKeepsTheFramesTheTicksItIsOwedWillTake) {
    struct Case {
        const char *name;
        bool sourceSheds;
        size_t framesSent;
    };
    const Case cases[] = {
        {"within capacity", false, 3 * Group::kBridgePollSamples / 160},
        {"the source sheds", true, (Group::kBridgePollSamples + 4 * 160) / 160},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BridgeProbe *source = target(kMultistream);
        BridgeProbe *group = target(kMultistream, {{"framingMs", 20}, {"initialHeaderBurst", 0}});
        ASSERT_NE(source, nullptr);
        ASSERT_NE(group, nullptr);
        bool running = false;
        onMain([&] {
            connection.sent.clear();
            engineProcessValues().shedding.ringBoundSamples = 0;
            group->bridgePeers_ = {source};
            if (c.sourceSheds) source->noteReceiveShed(source->nowMs());
            group->txTimerPeriodNs_ = 0;
            running = group->startTxTimer();
        });
        ASSERT_TRUE(running);
        const std::vector<int16_t> block(Group::kBridgePollSamples, 1000);
        onMain([&] {
            // 300 ms on the engine's queue: fifteen ticks fall due unrun.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            for (int i = 0; i < 3; ++i) {
                ReferencedBuffer *audio = engine->allocateInputAudioBuffer(block.data(), block.size());
                group->queueToTransmitter(51, nullptr, audio, 0);
                audio->release();
            }
        });
        auto audioFrames = [&] {
            size_t n = 0;
            for (const Frame &frame : frames()) n += frame.payload.empty() ? 0 : 1;
            return n;
        };
        EXPECT_TRUE(waitUntil([&] { return audioFrames() == c.framesSent; })) << audioFrames();
        EXPECT_EQ(engineProcessValues().shedding.ringBoundSamples.load(),
                  3 * Group::kBridgePollSamples - 160 * c.framesSent);
        onMain([&] { group->stopTxTimer(); });
    }
}

// A burst (a late tick, a backlog polled at once) leaves the ring holding
// more at its low point, just before each block, than the frame or two that
// cover a late poll; the stream would carry that delay for as long as it
// lasts. Held at every block for a second, the excess goes, down to two
// frames; a burst played out sooner, or a ring that runs low, loses nothing.
TEST_F(GroupBridgingTest, ARingLongAboveItsLowPointDropsToTwoFrames) {
    struct Case {
        const char *name;
        int burstBlocks;
        int steadyBlocks;
        size_t framesAfterLastBlock;
    };
    // A block is 100 ms, five frames. The ring holds a block and four frames
    // at most: a burst of one block more leaves 640 samples (four frames) at
    // each low point, which drops to two after a second.
    const Case cases[] = {
        {"no burst", 0, 20, 5},
        {"a burst for 0.8 s", 1, 8, 9},
        {"a burst for 2 s", 1, 20, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BridgeProbe *group = target(kMultistream, {{"framingMs", 20}, {"initialHeaderBurst", 0}});
        ASSERT_NE(group, nullptr);
        onMain([&] { connection.sent.clear(); });
        std::vector<int16_t> block(Group::kBridgePollSamples, 1000);
        for (int i = 0; i < c.burstBlocks; ++i) queue(group, 31, block);
        for (int i = 0; i < c.steadyBlocks; ++i) {
            queue(group, 31, block);
            for (int k = 0; k < 5; ++k) {
                tick(group);
                clock.advanceMs(20);
            }
        }
        queue(group, 31, block);
        const size_t before = frames().size();
        for (int k = 0; k < 20; ++k) tick(group);
        EXPECT_EQ(frames().size() - before, c.framesAfterLastBlock);
    }
}

// An engine behind its load runs every stage of the road late at once; each
// bounds its own wait, but the sum can pass a second. Audio whose datagram
// reached the engine more than kMaxBridgedAudioAgeMs before its turn to be
// encoded goes from the ring unencoded, whatever stage kept it; newer audio
// behind it, or audio of no known origin, is sent.
TEST_F(GroupBridgingTest, AudioTooOldForItsTurnIsDroppedBeforeItIsEncoded) {
    struct Block {
        int64_t ageMs;  // when queued; -1: origin not known
        int16_t level;
    };
    struct Case {
        const char *name;
        std::vector<Block> blocks;
        int64_t waitBeforeTicksMs;
        std::vector<int16_t> levelsSent;
    };
    const int64_t budget = static_cast<int64_t>(Group::kMaxBridgedAudioAgeMs);
    // A block is 100 ms, five 20 ms frames.
    const Case cases[] = {
        {"fresh", {{100, 1000}}, 0, {1000}},
        {"origin not known", {{-1, 1000}}, 2000, {1000}},
        {"older than the budget when queued", {{budget + 50, 1000}}, 0, {}},
        {"a stale block before a fresh one", {{budget + 200, 1000}, {budget - 300, 2000}}, 0, {2000}},
        {"grown too old waiting for its turn", {{budget - 50, 1000}}, 100, {}},
        {"just within the budget at its turn", {{budget - 150, 1000}}, 100, {1000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BridgeProbe *group = target(kMultistream, {{"framingMs", 20}, {"initialHeaderBurst", 0}});
        ASSERT_NE(group, nullptr);
        onMain([&] { connection.sent.clear(); });
        for (const Block &b : c.blocks) {
            std::vector<int16_t> block(Group::kBridgePollSamples, b.level);
            uint64_t origin = 0;
            onMain([&] { origin = b.ageMs < 0 ? 0 : group->nowMs() - static_cast<uint64_t>(b.ageMs); });
            queue(group, 41, block, {}, origin);
        }
        clock.advanceMs(c.waitBeforeTicksMs);
        // Ticks without the clock moving: only the wait above ages the audio.
        for (int k = 0; k < 20; ++k) tick(group);
        std::vector<int16_t> levels;
        for (const Frame &frame : frames()) {
            if (frame.payload.empty()) continue;
            const int16_t level = ulawToLinear(frame.payload[0]);
            if (levels.empty() || levels.back() != level) levels.push_back(level);
        }
        ASSERT_EQ(levels.size(), c.levelsSent.size());
        for (size_t i = 0; i < levels.size(); ++i) EXPECT_NEAR(levels[i], c.levelsSent[i], 64) << i;
        size_t audioFrames = 0;
        for (const Frame &frame : frames()) audioFrames += frame.payload.empty() ? 0 : 1;
        EXPECT_EQ(audioFrames, 5 * c.levelsSent.size());
    }
    // Every bridge sheds at once when the engine is behind: one line.
    EXPECT_EQ(linesWith("bridged audio that reached the engine more than 900 ms before its turn to be encoded was "
                        "dropped"),
              1u);
}

// A source whose talkers' queues are configured deep holds every frame that
// long by design: the age bound on bridged audio counts only the delay the
// engine adds beyond that depth, so a bridge passes the whole talk spurt at
// every depth up to the largest a queue may have (jitterMaxMs), later by
// the depth and no more.
TEST_F(GroupBridgingTest, ABridgeFromADeepJitterQueuePassesEveryFrame) {
    constexpr int kFrames = 500;
    const int depths[] = {100, 500, 850, 900, 1000, 2000, 10000};
    for (const int depthMs : depths) {
        SCOPED_TRACE(depthMs);
        BridgeProbe *target = this->target(kMultistream, {{"framingMs", 20}, {"initialHeaderBurst", 0}});
        ASSERT_NE(target, nullptr);
        nlohmann::json json = audioGroupJson("s" + std::to_string(depthMs));
        json["rtpProfile"] = {{"jitterMinMs", depthMs}, {"jitterMaxMs", 10000}};
        create(json);
        auto *source = static_cast<BridgeProbe *>(probe(json["id"]));
        ASSERT_NE(source, nullptr);
        onMain([&] {
            source->setClock(&clock);
            source->joined_ = true;
            source->activePath_ = Group::kPathDirect;
            source->directState_ = Group::kStateConnected;
            source->bridgePeers_ = {target};
            connection.sent.clear();
        });
        uint64_t firstSentMs = 0;
        uint64_t firstHeardMs = 0;
        // 20 ms steps: a frame arrives, the bridge polls every 100 ms and the
        // target's transmit tick runs, until the queue has played out.
        const int steps = kFrames + depthMs / 20 + 100;
        for (int step = 0; step < steps; ++step) {
            onMain([&] {
                const uint64_t now = source->nowMs();
                if (step < kFrames) {
                    if (step == 0) firstSentMs = now;
                    const std::vector<uint8_t> bytes = ulawRtp(9, static_cast<uint16_t>(step + 1));
                    ReferencedBuffer *buffer = engine->allocateInboundPacketBuffer(bytes.data(), bytes.size());
                    ASSERT_NE(buffer, nullptr);
                    source->processInboundPacket(Group::kMainConnectionTag, buffer, now);
                    buffer->release();
                }
                if (step % 5 == 0) source->pollInboundProcessorsForBridge();
            });
            // The polled audio reaches the target through the source's queue.
            onMain([&] {
                target->runBridgeTransmitters();
                if (firstHeardMs == 0 && !connection.sent.empty()) firstHeardMs = target->nowMs();
            });
            clock.advanceMs(20);
        }
        size_t audioFrames = 0;
        for (const Frame &frame : frames()) audioFrames += frame.payload.empty() ? 0 : 1;
        EXPECT_EQ(audioFrames, static_cast<size_t>(kFrames));
        EXPECT_GE(firstHeardMs, firstSentMs + static_cast<uint64_t>(depthMs));
        EXPECT_LE(firstHeardMs, firstSentMs + static_cast<uint64_t>(depthMs) + 300);
        onMain([&] { source->bridgePeers_.clear(); });
    }
    EXPECT_EQ(linesWith("bridged audio that reached the engine more than"), 0u);
}

TEST_F(GroupBridgingTest, ASilentSourceIsEndedWithTrailingHeadersAndRemovedLater) {
    BridgeProbe *group =
        target(kMultistream, {{"framingMs", 60}, {"initialHeaderBurst", 1}, {"trailingHeaderBurst", 3}});
    ASSERT_NE(group, nullptr);
    uint64_t lastInputMs = 0;
    onMain([&] { lastInputMs = group->nowMs(); });
    queue(group, 5, std::vector<int16_t>(1440, 500));
    for (int i = 0; i < 4; ++i) tick(group);
    ASSERT_EQ(frames().size(), 3u);
    clock.advanceMs(499);
    tick(group);
    EXPECT_EQ(frames().size(), 3u) << "499 ms of silence is not yet an end";
    clock.advanceMs(1);
    tick(group);
    std::vector<Frame> sent = frames();
    ASSERT_EQ(sent.size(), 6u);
    for (size_t i = 3; i < 6; ++i) {
        EXPECT_TRUE(sent[i].payload.empty());
        EXPECT_EQ(sent[i].extensionFlags, kHdrExtFlagEnd);
        EXPECT_EQ(sent[i].timestamp, sent[2].timestamp + 480);
        EXPECT_EQ(sent[i].sequence, static_cast<uint16_t>(sent[2].sequence + i - 2));
    }
    tick(group);
    EXPECT_EQ(frames().size(), 6u);

    // A finished transmitter goes 2000 ms after its last input.
    onMain([&] { group->removeStaleTransmitter(lastInputMs + 1999); });
    EXPECT_EQ(transmitters(group), 1u);
    onMain([&] { group->removeStaleTransmitter(lastInputMs + 2000); });
    EXPECT_EQ(transmitters(group), 0u);
    EXPECT_EQ(linesWith("removing stale transmitter for ssrc 5"), 1u);
}

// While a bridge source sheds received datagrams (the engine is behind
// them), its talkers' frames come in bursts seconds apart: a silence of the
// talker's stream may be the engine's own, so it is not ended for it until
// it lasts 5 s; once a silence limit passes with nothing shed, it is ended
// as before. A target looks at the shedding of its bridge peers.
TEST_F(GroupBridgingTest, ASilenceWhileTheSourceShedsIsNoEndUntilItLastsFiveSeconds) {
    struct Case {
        const char *id;
        int64_t shedEveryMs;  // 0: one shed only, 300 ms into the silence
        int64_t keptUntilMs;  // the last tick that keeps the stream open
    };
    const Case cases[] = {
        {"no-shed", -1, 400},
        {"one-shed", 0, 700},
        {"shedding-on", 400, 4900},
    };
    BridgeProbe *source = target(kMultistream);
    ASSERT_NE(source, nullptr);
    uint32_t ssrc = 5;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        BridgeProbe *group =
            target(kMultistream, {{"framingMs", 60}, {"initialHeaderBurst", 1}, {"trailingHeaderBurst", 3}});
        ASSERT_NE(group, nullptr);
        onMain([&] { group->bridgePeers_ = {source}; });
        const size_t before = frames().size();
        queue(group, ++ssrc, std::vector<int16_t>(1440, 500));
        for (int i = 0; i < 4; ++i) tick(group);
        ASSERT_EQ(frames().size(), before + 3);
        int64_t silentMs = 0;
        int64_t lastKeptMs = -1;
        while (silentMs < 6000) {
            clock.advanceMs(100);
            silentMs += 100;
            const bool shed = c.shedEveryMs > 0 ? silentMs % c.shedEveryMs == 0 : c.shedEveryMs == 0 && silentMs == 300;
            if (shed) onMain([&] { source->noteReceiveShed(source->nowMs()); });
            tick(group);
            if (frames().size() != before + 3) break;
            lastKeptMs = silentMs;
        }
        EXPECT_EQ(lastKeptMs, c.keptUntilMs);
        std::vector<Frame> sent = frames();
        ASSERT_EQ(sent.size(), before + 6);
        for (size_t i = before + 3; i < sent.size(); ++i) EXPECT_EQ(sent[i].extensionFlags, kHdrExtFlagEnd);
    }
}

// A stream whose end is put off still plays out the frames its ring keeps
// in reserve, as it would before an end: only the end headers wait.
TEST_F(GroupBridgingTest, AStreamWhoseEndIsPutOffPlaysOutWhatItHolds) {
    BridgeProbe *source = target(kMultistream);
    BridgeProbe *group =
        target(kMultistream, {{"framingMs", 60}, {"initialHeaderBurst", 1}, {"trailingHeaderBurst", 3}});
    ASSERT_NE(source, nullptr);
    ASSERT_NE(group, nullptr);
    onMain([&] { group->bridgePeers_ = {source}; });
    // Two frames: under the three a stream waits for before its first.
    queue(group, 5, std::vector<int16_t>(960, 500));
    tick(group);
    ASSERT_EQ(frames().size(), 0u);
    clock.advanceMs(400);
    onMain([&] { source->noteReceiveShed(source->nowMs()); });
    clock.advanceMs(100);
    for (int i = 0; i < 3; ++i) tick(group);
    std::vector<Frame> sent = frames();
    ASSERT_EQ(sent.size(), 2u);
    for (const Frame &frame : sent) EXPECT_FALSE(frame.payload.empty());
    // Nothing shed for a whole limit: the end, with its headers.
    clock.advanceMs(500);
    tick(group);
    sent = frames();
    ASSERT_EQ(sent.size(), 5u);
    for (size_t i = 2; i < 5; ++i) EXPECT_EQ(sent[i].extensionFlags, kHdrExtFlagEnd);
}

TEST_F(GroupBridgingTest, AnEndHeaderWaitsUntilTheBufferedAudioIsOut) {
    BridgeProbe *group = target(kMultistream, {{"framingMs", 60}, {"initialHeaderBurst", 1}});
    ASSERT_NE(group, nullptr);
    queue(group, 9, std::vector<int16_t>(960, 500));
    queue(group, 9, {}, flagsHeader(kHdrExtFlagEnd));
    // With an end pending, N samples are enough to start draining.
    tick(group);
    tick(group);
    tick(group);
    std::vector<Frame> sent = frames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].extensionFlags, kHdrExtFlagStart);
    EXPECT_FALSE(sent[1].hasExtension);
    clock.advanceMs(60);
    tick(group);
    sent = frames();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[2].payload.empty());
    EXPECT_EQ(sent[2].extensionFlags, kHdrExtFlagEnd);

    // Audio after the source's own end, without a start, is not taken.
    queue(group, 9, std::vector<int16_t>(1440, 500));
    for (int i = 0; i < 3; ++i) tick(group);
    EXPECT_EQ(frames().size(), 3u);
    // A start header brings the stream back.
    queue(group, 9, std::vector<int16_t>(1440, 500), flagsHeader(kHdrExtFlagStart));
    tick(group);
    EXPECT_EQ(frames().size(), 4u);
}

TEST_F(GroupBridgingTest, MixedSourcesSaturateInsteadOfWrapping) {
    BridgeProbe *group = target(kMixed, {{"framingMs", 60}});
    ASSERT_NE(group, nullptr);
    queue(group, 1, std::vector<int16_t>(1440, 20000));
    queue(group, 2, std::vector<int16_t>(1440, 20000));
    tick(group);
    std::vector<Frame> sent = frames();
    ASSERT_EQ(sent.size(), 1u) << "one mixed stream, one frame per tick";
    ASSERT_EQ(sent[0].payload.size(), 480u);
    std::vector<int16_t> decoded(480);
    decodeUlawBlock(480, sent[0].payload.data(), decoded.data());
    for (int16_t s : decoded) ASSERT_GT(s, 30000);
}

TEST_F(GroupBridgingTest, AMixedTargetTakesNoAudioWhileAHigherPriorityTalkerIsHeard) {
    BridgeProbe *group = target(kMixed);
    ASSERT_NE(group, nullptr);
    uint8_t tx = 0;
    onMain([&] {
        tx = static_cast<uint8_t>(group->configuration().defaultAudioPriority.tx);
        group->rxPriority_ = static_cast<uint8_t>(tx + 1);
    });
    queue(group, 1, std::vector<int16_t>(480, 1));
    EXPECT_EQ(transmitters(group), 0u);
    onMain([&] { group->rxPriority_ = tx; });
    queue(group, 1, std::vector<int16_t>(480, 1));
    EXPECT_EQ(transmitters(group), 1u);
}

TEST_F(GroupBridgingTest, ARawModeTargetRefusesDecodedAudioLoggingAtMostEvery30Seconds) {
    BridgeProbe *group = target(0);
    ASSERT_NE(group, nullptr);
    const std::string line = "queueToTransmitter '" + group->id() + "': not allowed if in bomRaw mode";
    queue(group, 1, std::vector<int16_t>(480, 1));
    queue(group, 1, std::vector<int16_t>(480, 1));
    EXPECT_EQ(linesWith(line), 1u);
    clock.advanceMs(30000);
    queue(group, 1, std::vector<int16_t>(480, 1));
    EXPECT_EQ(linesWith(line), 2u);
    EXPECT_EQ(transmitters(group), 0u);
}

TEST_F(GroupBridgingTest, InboundProcessorsFollowTheSpeaker) {
    BridgeProbe *group = target(kMultistream);
    ASSERT_NE(group, nullptr);
    auto *speaker = new SpeakerDouble();
    speaker->addRef();
    auto sources = [&] {
        size_t n = 0;
        onMain([&] { n = speaker->sourceCount(); });
        return n;
    };
    onMain([&] { group->speaker_ = speaker; });
    onMain([&] { group->createInboundProcessor(11); });
    EXPECT_EQ(sources(), 1u);
    onMain([&] { group->cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(group->findInboundProcessor(11, false)); });
    EXPECT_EQ(sources(), 0u) << "a retired processor leaves the speaker";
    onMain([&] { group->createInboundProcessor(11); });
    EXPECT_EQ(sources(), 1u) << "a resurrected one comes back";
    onMain([&] { group->createInboundProcessor(12); });
    EXPECT_EQ(sources(), 2u);
    onMain([&] { group->resetBridging(); });
    EXPECT_EQ(sources(), 0u);
    EXPECT_EQ(group->activeInboundProcessorCount(), 0u);
    onMain([&] {
        group->createInboundProcessor(13);
        group->deleteAllInboundProcessors();
    });
    EXPECT_EQ(sources(), 0u);
    onMain([&] { group->speaker_ = nullptr; });
    speaker->release();
}

} // namespace

TEST_F(GroupBridgingTest, AnEmptyPacketPoolIsReportedOncePerWindowNamingTheSetting) {
    BridgeProbe *group = target(kMultistream, {{"framingMs", 20}});
    ASSERT_NE(group, nullptr);
    std::vector<IPooledPacket *> held;
    onMain([&] {
        for (IPooledPacket *p = engine->allocatePacket(IPooledPacket::kRtp); p != nullptr;
             p = engine->allocatePacket(IPooledPacket::kRtp)) {
            held.push_back(p);
        }
    });
    for (int i = 0; i < 20; ++i) {
        queue(group, 77, std::vector<int16_t>(160, 1000));
        tick(group);
    }
    onMain([&] {
        for (IPooledPacket *p : held) p->pooledObject()->release();
    });
    EXPECT_TRUE(frames().empty());
    std::vector<std::string> reported;
    for (const auto &line : logger.lines()) {
        if (line.text.find("failed to allocate RTP packet") != std::string::npos) reported.push_back(line.text);
    }
    ASSERT_EQ(reported.size(), 1u) << "every refused frame would write a line";
    EXPECT_NE(reported[0].find("\"internals\".\"tuning\".\"maxActiveRtpObjects\""), std::string::npos)
        << reported[0];
}

TEST_F(GroupBridgingTest, SyntheticHeadersThatFindNoBufferWriteOneLineForAllGroupsNamingTheSetting) {
    BridgeProbe *first = target(kMultistream);
    BridgeProbe *second = target(kMultistream);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::vector<ReferencedBuffer *> held;
    onMain([&] {
        BufferPool &pool = engine->inboundPacketBufferPool();
        for (ReferencedBuffer *b = pool.acquire(nullptr, 4); b != nullptr; b = pool.acquire(nullptr, 4)) {
            held.push_back(b);
        }
    });
    // Every new talker's transmitter asks for its start headers.
    for (uint32_t ssrc = 100; ssrc < 110; ++ssrc) {
        queue(first, ssrc, std::vector<int16_t>(160, 1000));
        queue(second, ssrc, std::vector<int16_t>(160, 1000));
    }
    onMain([&] {
        for (ReferencedBuffer *b : held) b->release();
    });
    ASSERT_EQ(linesWith("failed to allocate synthetic bridged header extension"), 1u)
        << "20 transmitters in two groups found no buffer within one window";
    EXPECT_EQ(linesWith("failed to allocate synthetic bridged header extension - the engine's buffers in use are at "
                        "their cap; raise \"internals\".\"tuning\".\"maxActiveBufferObjects\""),
              1u);
}
