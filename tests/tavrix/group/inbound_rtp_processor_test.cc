#include "tavrix/group/inbound_rtp_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "support/inbound_rtp_owner_double.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/scoped_env.h"
#include "tavrix/codecs/i_encoder.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/group/engine_process_values.h"
#include "timelines/audio_recording_buffer.h"
#include "timelines/timeline.h"
#include "timelines/timeline_event.h"
#include "foundation/repeated_line_throttle.h"

namespace {

constexpr uint32_t kSsrc = 0x11223344;
constexpr uint8_t kPcmPayloadType = 99;
constexpr uint8_t kOpusPayloadType = 118;
constexpr uint32_t kFrameSamples = 160;

// One talker packet as a sender writes it.
struct Frame {
    uint16_t sequence = 1;
    uint32_t timestamp = 0;
    uint8_t payloadType = kPcmPayloadType;
    bool marker = false;
    std::vector<uint8_t> payload;
    // Group header extension: written when hasExtension.
    bool hasExtension = false;
    uint16_t flags = 0;
    uint8_t priority = 0;
    const char *alias = nullptr;
    uint16_t subchannelTag = 0;
    uint32_t txId = 0;
};

std::vector<uint8_t> build(const Frame &frame) {
    uint8_t extension[kHdrExtMaxDataSize] = {0};
    size_t extensionLength = 0;
    if (frame.hasExtension) {
        uint8_t alias[kHdrExtAliasSize];
        std::memset(alias, ' ', sizeof(alias));
        uint8_t fields = kHdrExtFieldTxId;
        if (frame.alias != nullptr) {
            std::memcpy(alias, frame.alias, std::min(std::strlen(frame.alias), sizeof(alias)));
            fields |= kHdrExtFieldAlias;
        }
        if (frame.subchannelTag != 0) fields |= kHdrExtFieldSubchannelTag;
        uint8_t nodeId[kHdrExtNodeIdSize] = {0};
        extensionLength = buildHeaderExtension(frame.flags, frame.priority, fields, alias, nodeId,
                                               frame.subchannelTag, frame.txId, extension);
    }
    RtpPacket packet;
    EXPECT_TRUE(packet.buildSkeleton(extensionLength, frame.payload.data(), frame.payload.size()));
    EXPECT_TRUE(packet.buildHeader(frame.payloadType, frame.marker, kSsrc, frame.sequence, frame.timestamp,
                                   extensionLength != 0 ? extension : nullptr, extensionLength,
                                   kGroupHeaderExtensionProfile));
    return std::vector<uint8_t>(packet.data(), packet.data() + packet.length());
}

// 20 ms of PCM whose every sample is value, so that play-out order shows.
std::vector<uint8_t> pcmPayload(int16_t value, size_t samples = kFrameSamples) {
    std::vector<uint8_t> bytes(samples * 2);
    for (size_t i = 0; i < samples; i++) {
        bytes[2 * i] = static_cast<uint8_t>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
    }
    return bytes;
}

Frame pcmFrame(uint16_t sequence) {
    Frame frame;
    frame.sequence = sequence;
    frame.timestamp = 1000 + kFrameSamples * sequence;
    frame.payload = pcmPayload(static_cast<int16_t>(sequence));
    return frame;
}

ConfigurationObjects::RtpProfile testProfile() {
    ConfigurationObjects::RtpProfile profile;
    profile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;
    profile.jitterMinMs = 20;
    return profile;
}

class InboundRtpProcessorTest : public ::testing::Test {
protected:
    void make(const ConfigurationObjects::RtpProfile &profile = testProfile()) {
        processor.reset();
        processor = std::make_unique<InboundRtpProcessor>(&owner, kSsrc, profile, &clock);
    }
    void SetUp() override { make(); }

    // Packets arrive paceMs apart (20: at the rate they were sent, no jitter).
    InboundPacketResult feed(const Frame &frame) {
        clock.advanceMs(paceMs);
        std::vector<uint8_t> bytes = build(frame);
        return processor->processPacket(bytes.data(), bytes.size(), changes);
    }
    InboundPacketResult feedPcm(uint16_t sequence) { return feed(pcmFrame(sequence)); }

    // Polls count samples and returns what was handed out.
    std::vector<int16_t> poll(unsigned count = kFrameSamples) {
        std::vector<int16_t> out(count, -1);
        unsigned n = processor->pollSourceAudio(out.data(), count, false);
        out.resize(n);
        return out;
    }
    // Polls until nothing comes and returns the first sample of every frame.
    std::vector<int16_t> drainFrames() {
        std::vector<int16_t> firsts;
        for (int i = 0; i < 1000; i++) {
            clock.advanceMs(20);
            std::vector<int16_t> out = poll();
            if (out.empty()) break;
            firsts.push_back(out[0]);
        }
        return firsts;
    }

    LogCapture log;
    ManualClock clock;
    int64_t paceMs = 20;
    InboundRtpOwnerDouble owner;
    InboundRtpProcessor::PacketChanges changes;
    std::unique_ptr<InboundRtpProcessor> processor;
};

TEST_F(InboundRtpProcessorTest, BuffersUntilThresholdThenPlaysInSequenceOrder) {
    InboundRtpProcessor::Stats stats = processor->stats();
    EXPECT_EQ(stats.minimumSamples, 4800u);
    EXPECT_EQ(stats.releaseThresholdSamples, 480u);

    for (uint16_t sequence : {1, 2, 3}) {
        EXPECT_FALSE(processor->stats().queueReleased) << sequence;
        EXPECT_EQ(feedPcm(sequence), InboundPacketResult::accepted);
        EXPECT_TRUE(changes.accepted);
    }
    stats = processor->stats();
    EXPECT_TRUE(stats.queueReleased);
    EXPECT_EQ(stats.samplesInQueue, 480u);
    // Arrivals out of order; the queue sorts them.
    for (uint16_t sequence : {5, 4, 6}) EXPECT_EQ(feedPcm(sequence), InboundPacketResult::accepted);

    std::vector<int16_t> out = poll(400);
    ASSERT_EQ(out.size(), 400u);
    // Blocks cut across packets without losing or repeating a sample.
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[159], 1);
    EXPECT_EQ(out[160], 2);
    EXPECT_EQ(out[320], 3);
    EXPECT_EQ(out[399], 3);
    EXPECT_EQ(poll(80), std::vector<int16_t>(80, 3));
    EXPECT_EQ(drainFrames(), (std::vector<int16_t>{4, 5, 6}));
    EXPECT_EQ(processor->stats().packetsReceived, 6u);
    EXPECT_EQ(processor->stats().packetsLost, 0u);
}

TEST_F(InboundRtpProcessorTest, DuplicateAndLatePacketsAreDiscarded) {
    for (uint16_t sequence = 1; sequence <= 4; sequence++) ASSERT_EQ(feedPcm(sequence), InboundPacketResult::accepted);
    EXPECT_EQ(poll().front(), 1);

    struct Case {
        uint16_t sequence;
        InboundPacketResult result;
        const char *line;
    };
    const Case cases[] = {
        {3, InboundPacketResult::jitterBufferInsertionFailed, "duplicate packet 3, discarding"},
        // The packet being played.
        {1, InboundPacketResult::jitterBufferInsertionFailed, "duplicate packet 1, discarding"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sequence);
        EXPECT_EQ(feedPcm(c.sequence), c.result);
        EXPECT_FALSE(changes.accepted);
        EXPECT_EQ(log.has(kLogDebug, processor->logTag(), c.line), true);
    }
    EXPECT_EQ(poll().front(), 2);
    // 1 is older than the packet played last.
    Frame late = pcmFrame(1);
    EXPECT_EQ(feed(late), InboundPacketResult::latePacketDiscarded);
    EXPECT_TRUE(log.has(kLogWarning, processor->logTag(),
                        "late packet (timestamp before already-extracted packet), discarding"));
    EXPECT_EQ(processor->stats().packetsDiscarded, 3u);
    EXPECT_EQ(drainFrames(), (std::vector<int16_t>{3, 4}));
}

TEST_F(InboundRtpProcessorTest, FarOlderPacketStartsANewTalkSpurtWhenTheNextFollowsIt) {
    for (uint16_t sequence = 100; sequence <= 103; sequence++) ASSERT_EQ(feedPcm(sequence), InboundPacketResult::accepted);
    EXPECT_EQ(poll().front(), 100);
    // latePacketSequenceRange (5) behind the played one: alone, a probe that
    // is dropped and leaves the queue as it was.
    EXPECT_EQ(feedPcm(95), InboundPacketResult::latePacketDiscarded);
    EXPECT_FALSE(changes.accepted);
    EXPECT_TRUE(log.has(kLogWarning, processor->logTag(),
                        "packet far from the played one, discarding (a new talk spurt only if the next packet "
                        "follows it)"));
    InboundRtpProcessor::Stats stats = processor->stats();
    EXPECT_EQ(stats.queuedPackets, 3u);
    EXPECT_TRUE(stats.queueReleased);
    EXPECT_EQ(stats.packetsDiscarded, 1u);
    // Its successor makes it a restart: a new talk spurt, and the old queue
    // goes.
    EXPECT_EQ(feedPcm(96), InboundPacketResult::accepted);
    stats = processor->stats();
    EXPECT_EQ(stats.queuedPackets, 1u);
    EXPECT_FALSE(stats.queueReleased);
}

// Stray packets with the talker's SSRC, ten a second among its fifty, are
// dropped (as late, or as probes that nothing follows) or at worst queued
// as an extra frame: none restarts the talker's queue, so every frame the
// talker sends is played, in order. A stray whose header jumps from the
// play-out is never decoded.
TEST_F(InboundRtpProcessorTest, AStreamPlaysOnThroughStrayPacketsOfItsSsrc) {
    struct Case {
        const char *name;
        uint16_t firstSequence;
        // The stray against the talker's packet sent just before it, or
        // against the stray before it (sequence only).
        int32_t sequenceOffset;
        int64_t timestampOffset;
        bool marker;
        bool chained;
        // A copy of a packet queued or played may be decoded before it is
        // found to be one; a stray that jumps never is.
        bool mayBeDecoded;
    };
    const Case cases[] = {
        {"far behind in sequence and time", 1000, -500, -500 * 160, false, false, false},
        {"far behind in sequence and time, marked", 1000, -500, -500 * 160, true, false, false},
        {"a few behind, marked", 1000, -3, -3 * 160, true, false, true},
        {"a marked copy of the packet just sent", 1000, 0, 0, true, false, true},
        {"far behind in time only", 1000, -2, -100000, false, false, false},
        // The talker's next packet follows it, but carries the played stream
        // on.
        {"the sequence just sent, far behind in time", 1000, 0, -500 * 160, false, false, false},
        {"half the sequence space away", 1000, 32768, -500 * 160, false, false, false},
        // One stray continues the one before, but the talker's own come
        // between them.
        {"a sequence of their own, one every 100 ms", 1000, 1, -500 * 160, false, true, false},
        {"the talker's sequence wraps", 65500, -500, -500 * 160, false, false, false},
        {"the talker's sequence wraps, marked", 65500, -3, -3 * 160, true, false, true},
    };
    constexpr int16_t kStrayValue = 30000;
    constexpr int kFrames = 150;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        owner.countDecoderCalls = true;
        make();
        paceMs = 0;
        std::vector<int16_t> played;
        uint16_t straySequence = static_cast<uint16_t>(c.firstSequence - 500);
        int strayDecodes = 0;
        for (int k = 0; k < kFrames; k++) {
            clock.advanceMs(20);
            Frame talker;
            talker.sequence = static_cast<uint16_t>(c.firstSequence + k);
            talker.timestamp = 7000000u + kFrameSamples * static_cast<uint32_t>(k);
            talker.payload = pcmPayload(static_cast<int16_t>(k + 1));
            ASSERT_EQ(feed(talker), InboundPacketResult::accepted) << k;
            if (k % 5 == 4) {
                Frame stray;
                straySequence = c.chained ? static_cast<uint16_t>(straySequence + c.sequenceOffset)
                                          : static_cast<uint16_t>(talker.sequence + c.sequenceOffset);
                stray.sequence = straySequence;
                stray.timestamp = static_cast<uint32_t>(talker.timestamp + c.timestampOffset);
                stray.marker = c.marker;
                stray.payload = pcmPayload(kStrayValue);
                const int decodesBefore = owner.decodeCalls;
                feed(stray);
                strayDecodes += owner.decodeCalls - decodesBefore;
            }
            const std::vector<int16_t> out = poll();
            if (!out.empty()) played.push_back(out.front());
        }
        // The queue never ran dry while the talker talked.
        EXPECT_EQ(processor->stats().underruns, 0u);
        for (int16_t first : drainFrames()) played.push_back(first);
        std::vector<int16_t> talkerFrames;
        for (int16_t first : played) {
            if (first != kStrayValue) talkerFrames.push_back(first);
        }
        std::vector<int16_t> sent(kFrames);
        for (int k = 0; k < kFrames; k++) sent[static_cast<size_t>(k)] = static_cast<int16_t>(k + 1);
        EXPECT_EQ(talkerFrames, sent);
        if (!c.mayBeDecoded) {
            EXPECT_EQ(strayDecodes, 0);
        }
    }
}

// A sender that restarts (a new sequence base and new timestamps, marked or
// not) is a new talk spurt at its second packet: its first is dropped,
// undecoded, as a probe, and the second resets the queue and plays on. One
// that lands ahead of the played packet in both needs no restart and loses
// nothing, and a marked packet that carries the stream on after a silence
// starts its spurt at once.
TEST_F(InboundRtpProcessorTest, ASenderThatRestartsIsANewTalkSpurtFromItsSecondPacket) {
    struct Case {
        const char *name;
        uint16_t firstSequence;
        int32_t sequenceJump;
        int64_t timestampJump;
        bool marker;
        // The restart's first packet is dropped (and the second restarts the
        // queue); else the first restarts it (marked) or joins it.
        bool firstDropped;
        bool firstRestarts;
    };
    const Case cases[] = {
        {"behind in both", 2000, -1500, -2000000, false, true, false},
        {"behind in both, marked", 2000, -1500, -2000000, true, true, false},
        {"ahead in sequence, far behind in time", 2000, 1500, -2000000, false, true, false},
        {"to a base across the wrap, marked", 2000, 65534 - 2009, -2000000, true, true, false},
        {"from a base across the wrap", 65530, 2000, -2000000, false, true, false},
        // The group's own sender begins a transmission so when the one before
        // did not end.
        {"ahead in sequence, behind in time, marked", 2000, 6, -(2000 * 8 + 1), true, false, true},
        {"ahead in both, marked", 2000, 1000, 2000000, true, false, true},
        {"ahead in both", 2000, 1000, 2000000, false, false, false},
        {"the stream carried on after a silence, marked", 2000, 1, 8000, true, false, true},
    };
    constexpr int kBefore = 10;
    constexpr int kAfter = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        owner.countDecoderCalls = true;
        make();
        paceMs = 20;
        // Frames 0 to kBefore - 1 are the stream before; from kBefore on, the
        // restarted one, its first the jumps away from the last before.
        auto frame = [&](int k) {
            const bool restarted = k >= kBefore;
            const int64_t n = restarted ? k - kBefore : k;
            const int64_t lastBefore = kBefore - 1;
            const int64_t sequence = c.firstSequence + (restarted ? lastBefore + c.sequenceJump : 0) + n;
            const int64_t time = 5000000 + (restarted ? lastBefore * kFrameSamples + c.timestampJump : 0) +
                                 n * kFrameSamples;
            Frame f;
            f.sequence = static_cast<uint16_t>(sequence);
            f.timestamp = static_cast<uint32_t>(time);
            f.marker = k == kBefore && c.marker;
            f.payload = pcmPayload(static_cast<int16_t>(k + 1));
            return f;
        };
        for (int k = 0; k < kBefore; k++) {
            ASSERT_EQ(feed(frame(k)), InboundPacketResult::accepted);
            if (k >= 3) {
                ASSERT_EQ(poll().size(), kFrameSamples);
            }
        }
        const InboundRtpProcessor::Stats before = processor->stats();
        ASSERT_GT(before.queuedPackets, 1u);

        const int decodesBefore = owner.decodeCalls;
        EXPECT_EQ(feed(frame(kBefore)),
                  c.firstDropped ? InboundPacketResult::latePacketDiscarded : InboundPacketResult::accepted);
        EXPECT_EQ(owner.decodeCalls - decodesBefore, c.firstDropped ? 0 : 1);
        EXPECT_EQ(processor->stats().queuedPackets, c.firstRestarts ? 1u : before.queuedPackets + (c.firstDropped ? 0 : 1));
        EXPECT_EQ(feed(frame(kBefore + 1)), InboundPacketResult::accepted);
        if (c.firstDropped) {
            EXPECT_EQ(processor->stats().queuedPackets, 1u);
            EXPECT_FALSE(processor->stats().queueReleased);
        }
        for (int k = kBefore + 2; k < kBefore + kAfter; k++) {
            EXPECT_EQ(feed(frame(k)), InboundPacketResult::accepted) << k;
        }
        // After the restart: the restarted stream, whole but for the probe.
        std::vector<int16_t> wanted;
        if (!c.firstDropped && !c.firstRestarts) {
            for (int k = kBefore - static_cast<int>(before.queuedPackets); k < kBefore; k++) {
                wanted.push_back(static_cast<int16_t>(k + 1));
            }
        }
        for (int k = c.firstDropped ? kBefore + 1 : kBefore; k < kBefore + kAfter; k++) {
            wanted.push_back(static_cast<int16_t>(k + 1));
        }
        std::vector<int16_t> rest = drainFrames();
        // A playing packet's rest went with a reset.
        EXPECT_EQ(rest, wanted);
    }
}

// Whether a packet can still be played follows from its header and the
// play-out point: one behind the packet played last, or far behind it and
// not yet followed, costs no decode, while one that starts a new talk spurt,
// or comes after, is decoded and queued.
TEST_F(InboundRtpProcessorTest, APacketBehindThePlayOutIsDroppedBeforeItIsDecoded) {
    struct Case {
        const char *name;
        // Fed, and dropped, just before.
        std::vector<uint16_t> probes;
        uint16_t sequence;
        InboundPacketResult result;
        int decodes;
    };
    const Case cases[] = {
        {"behind the played packet", {}, 100, InboundPacketResult::latePacketDiscarded, 0},
        {"far behind: a probe", {}, 90, InboundPacketResult::latePacketDiscarded, 0},
        {"far behind, after a probe it does not follow", {91}, 90, InboundPacketResult::latePacketDiscarded, 0},
        {"far behind, following a probe: a new talk spurt", {89}, 90, InboundPacketResult::accepted, 1},
        {"after the queued ones", {}, 104, InboundPacketResult::accepted, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        owner.countDecoderCalls = true;
        make();
        for (uint16_t sequence = 100; sequence <= 103; sequence++) {
            ASSERT_EQ(feedPcm(sequence), InboundPacketResult::accepted);
        }
        ASSERT_EQ(poll(2 * kFrameSamples).size(), 2 * kFrameSamples);
        for (uint16_t probe : c.probes) ASSERT_EQ(feedPcm(probe), InboundPacketResult::latePacketDiscarded);
        const int decodesBefore = owner.decodeCalls;
        const InboundRtpProcessor::Stats before = processor->stats();
        EXPECT_EQ(feedPcm(c.sequence), c.result);
        EXPECT_EQ(owner.decodeCalls - decodesBefore, c.decodes);
        EXPECT_EQ(processor->stats().packetsDiscarded - before.packetsDiscarded, c.decodes == 0 ? 1u : 0u);
    }
}

// Too late to play is not too late to keep: a packet behind the play-out of
// a group that keeps a timeline is decoded for the recording alone, and the
// talk burst holds it beside the frames played.
TEST_F(InboundRtpProcessorTest, APacketBehindThePlayOutIsStillRecorded) {
    Timeline *timeline = new Timeline("g1", "g1");
    timeline->addRef();
    TimelineEvent *recorded = nullptr;
    owner.makeRxTimelineEvent = [&](int32_t direction) {
        recorded = timeline->beginEvent(TimelineEvent::kTypeTalk, TimelineEvent::kKindAudio, direction, 0);
        recorded->audioBuffer()->setFormat(8000, 1);
        // One reference for the processor, one for the test.
        recorded->addRef();
        recorded->addRef();
        return recorded;
    };
    processor->setTimeline(timeline);
    for (uint16_t sequence = 100; sequence <= 103; sequence++) ASSERT_EQ(feedPcm(sequence), InboundPacketResult::accepted);
    ASSERT_EQ(poll(2 * kFrameSamples).size(), 2 * kFrameSamples);
    EXPECT_EQ(feedPcm(100), InboundPacketResult::latePacketDiscarded);
    ASSERT_NE(recorded, nullptr);
    ASSERT_NE(recorded->audioBuffer(), nullptr);
    EXPECT_EQ(recorded->audioBuffer()->usedCount(), 5u * kFrameSamples);
    processor.reset();
    recorded->release();
    timeline->release();
}

// A queue that never reaches its release threshold (frames missing) still
// plays what it holds once its first frame has waited twice the threshold's
// time (60 ms here), and not before.
TEST_F(InboundRtpProcessorTest, AQueueShortOfItsThresholdPlaysOnceItsHeadWaitedTwiceItsTime) {
    struct Case {
        int64_t pollAfterMs;
        size_t handedOut;
    };
    for (const Case &c : {Case{100, 0}, Case{119, 0}, Case{120, kFrameSamples}}) {
        SCOPED_TRACE(c.pollAfterMs);
        make();
        paceMs = 0;
        ASSERT_EQ(feedPcm(1), InboundPacketResult::accepted);
        ASSERT_EQ(processor->stats().releaseThresholdSamples, 480u);
        clock.advanceMs(c.pollAfterMs);
        const std::vector<int16_t> out = poll();
        EXPECT_EQ(out.size(), c.handedOut);
        if (!out.empty()) {
            EXPECT_EQ(out.front(), 1);
        }
        EXPECT_EQ(processor->stats().queueReleased, c.handedOut != 0);
    }
}

TEST_F(InboundRtpProcessorTest, MarkerBitRestartsOnlyTheFirstFourTimesInARow) {
    for (uint16_t sequence = 1; sequence <= 6; sequence++) {
        Frame frame = pcmFrame(sequence);
        frame.marker = true;
        ASSERT_EQ(feed(frame), InboundPacketResult::accepted);
        // Each of the first four resets the queue to just itself.
        EXPECT_EQ(processor->stats().queuedPackets, sequence <= 4 ? 1u : sequence - 3u) << sequence;
    }
}

// Opus frames of a 400 Hz tone, 20 ms each.
std::vector<std::vector<uint8_t>> opusFrames(size_t count) {
    std::vector<std::vector<uint8_t>> frames;
    class EightKilohertz : public IEngineAudioFormat {
        int32_t engineRate() override { return 8000; }
        int32_t engineChannels() override { return 1; }
    } format;
    RtpPayloadManager encoders(&format);
    encoders.setPayloadTable(ConfigurationObjects::builtInRtpMap());
    std::unique_ptr<IEncoder> encoder = encoders.createEncoder(encoders.codecIdForName("ctOpus8000"), false);
    EXPECT_NE(encoder, nullptr);
    if (encoder == nullptr) return frames;
    encoder->setFramingMs(20);
    EXPECT_TRUE(encoder->start());
    std::vector<int16_t> pcm(kFrameSamples);
    size_t t = 0;
    while (frames.size() < count) {
        for (int16_t &sample : pcm) sample = static_cast<int16_t>(8000.0 * std::sin(2 * M_PI * 400.0 * t++ / 8000.0));
        encoder->addPcm(pcm.data(), pcm.size(), 1);
        for (;;) {
            std::vector<uint8_t> out(IEncoder::kMaxPacketBytes);
            uint64_t samplesOut = 0;
            int64_t bytes = encoder->encode(out.data(), out.size(), samplesOut);
            if (bytes <= 0) break;
            out.resize(static_cast<size_t>(bytes));
            frames.push_back(out);
        }
    }
    encoder->stop();
    return frames;
}

TEST_F(InboundRtpProcessorTest, ShortGapsAreConcealedLongOnesCountAsLostAtPlayOut) {
    std::vector<std::vector<uint8_t>> frames = opusFrames(20);
    ASSERT_EQ(frames.size(), 20u);
    auto feedOpus = [&](uint16_t sequence) {
        Frame frame;
        frame.sequence = sequence;
        frame.timestamp = kFrameSamples * sequence;
        frame.payloadType = kOpusPayloadType;
        frame.payload = frames[sequence - 1];
        return feed(frame);
    };
    struct Case {
        const char *plc;
        std::vector<uint16_t> sequences;
        uint64_t queuedPackets;
        uint64_t lostOnArrival;
        uint64_t lostAfterPlayOut;
    };
    const Case cases[] = {
        // One missing packet: a concealment packet stands in for 4.
        {"1", {1, 2, 3, 5}, 5, 1, 1},
        // Twelve missing: nothing concealed, the play-out counts the gap.
        {"1", {1, 2, 3, 16}, 4, 0, 12},
        {"0", {1, 2, 3, 5}, 4, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("TAVRIX_PLC=") + c.plc + " last=" + std::to_string(c.sequences.back()));
        ScopedEnv plc("TAVRIX_PLC", c.plc);
        make();
        for (uint16_t sequence : c.sequences) ASSERT_EQ(feedOpus(sequence), InboundPacketResult::accepted);
        InboundRtpProcessor::Stats stats = processor->stats();
        EXPECT_EQ(stats.queuedPackets, c.queuedPackets);
        EXPECT_EQ(stats.packetsLost, c.lostOnArrival);
        for (int i = 0; i < 10; i++) poll();
        EXPECT_EQ(processor->stats().packetsLost, c.lostAfterPlayOut);
    }
}

TEST_F(InboundRtpProcessorTest, UnderrunReturnsToBufferingAndIsForgivenAfterSteadyPlayOut) {
    ConfigurationObjects::RtpProfile profile = testProfile();
    profile.jitterUnderrunReductionThresholdMs = 40;
    profile.jitterUnderrunReductionAger = 2;
    make(profile);
    for (uint16_t sequence = 1; sequence <= 3; sequence++) feedPcm(sequence);
    for (int i = 0; i < 3; i++) EXPECT_EQ(poll().size(), kFrameSamples);
    ASSERT_TRUE(processor->stats().queueReleased);

    EXPECT_TRUE(poll().empty());
    InboundRtpProcessor::Stats stats = processor->stats();
    EXPECT_EQ(stats.underruns, 1u);
    EXPECT_FALSE(stats.queueReleased);

    // Polls of 160 (20 ms) size the target: 160 x (1 + 1) x 2.
    EXPECT_EQ(stats.minimumSamples, 640u);
    uint16_t sequence = 4;
    while (!processor->stats().queueReleased) feedPcm(sequence++);
    // 20 + 20 ms of play-out reach the threshold; then every second poll
    // forgives one underrun.
    std::vector<uint64_t> underruns;
    for (int i = 0; i < 4; i++) {
        feedPcm(sequence++);
        ASSERT_EQ(poll().size(), kFrameSamples);
        underruns.push_back(processor->stats().underruns);
    }
    EXPECT_EQ(underruns, (std::vector<uint64_t>{1, 1, 0, 0}));
}

TEST_F(InboundRtpProcessorTest, EndOfTransmissionReleasesAtOnceAndReportsTheDrainOnce) {
    Frame first = pcmFrame(1);
    first.hasExtension = true;
    first.flags = kHdrExtFlagStart;
    first.alias = "ALICE";
    first.priority = 3;
    ASSERT_EQ(feed(first), InboundPacketResult::accepted);
    EXPECT_TRUE(changes.txFlagsChanged);
    EXPECT_TRUE(changes.priorityChanged);
    EXPECT_TRUE(changes.aliasChanged);
    EXPECT_FALSE(processor->stats().queueReleased);

    // The trailer: header only, end flag.
    Frame trailer;
    trailer.sequence = 2;
    trailer.timestamp = first.timestamp + kFrameSamples;
    trailer.hasExtension = true;
    trailer.flags = kHdrExtFlagEnd;
    trailer.alias = "ALICE";
    trailer.priority = 3;
    EXPECT_EQ(feed(trailer), InboundPacketResult::headerOnly);
    EXPECT_TRUE(changes.txEnded);
    EXPECT_FALSE(changes.aliasChanged);
    EXPECT_TRUE(processor->stats().queueReleased);
    EXPECT_TRUE(processor->talkerInformation().transmissionEnded);

    EXPECT_EQ(poll(100).size(), 100u);
    EXPECT_EQ(owner.drainedCount, 1);
    EXPECT_EQ(owner.drainedSsrc, kSsrc);
    EXPECT_EQ(poll().size(), 60u);
    EXPECT_TRUE(poll().empty());
    EXPECT_EQ(owner.drainedCount, 1);

    // Talking again after the end clears what was known of the talker.
    Frame again = pcmFrame(3);
    again.hasExtension = true;
    again.flags = kHdrExtFlagAuto;
    EXPECT_EQ(feed(again), InboundPacketResult::accepted);
    EXPECT_TRUE(changes.rxRestarted);
    EXPECT_FALSE(changes.txEnded);
    EXPECT_FALSE(processor->talkerInformation().transmissionEnded);
}

TEST_F(InboundRtpProcessorTest, HeaderOnlyStartUpdatesTheTalkerWithoutQueueing) {
    Frame start;
    start.hasExtension = true;
    start.flags = kHdrExtFlagStart;
    start.priority = 5;
    start.alias = "BOB";
    start.txId = 77;
    EXPECT_EQ(feed(start), InboundPacketResult::headerOnly);
    EXPECT_TRUE(changes.txIdChanged);
    InboundRtpProcessor::TalkerInformation talker = processor->talkerInformation();
    EXPECT_EQ(talker.header.priority, 5);
    EXPECT_EQ(std::string(talker.header.alias, kHdrExtAliasSize), "BOB             ");
    EXPECT_EQ(talker.header.txId, 77u);
    EXPECT_EQ(processor->stats().queuedPackets, 0u);
    EXPECT_EQ(owner.decodersCreated, 0);
}

TEST_F(InboundRtpProcessorTest, BlankAliasesAreGeneratedByPolicy) {
    struct Case {
        int32_t policy;
        const char *anonymous;
        const char *alias;
        int32_t type;
    };
    const Case cases[] = {
        {1, "", "SSRC000011223344", InboundRtpProcessor::kAliasFromSsrc},
        {0, "Anon", "Anon", InboundRtpProcessor::kAliasAnonymous},
        {0, "", "                ", InboundRtpProcessor::kAliasOwn},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.policy);
        make();
        processor->setInboundAliasGenerationPolicy(c.policy);
        processor->setAnonymousAlias(c.anonymous);
        EXPECT_EQ(feedPcm(1), InboundPacketResult::accepted);
        InboundRtpProcessor::TalkerInformation talker = processor->talkerInformation();
        EXPECT_EQ(std::string(talker.header.alias, std::strlen(c.alias)), c.alias);
        EXPECT_EQ(talker.manufacturedAliasType, c.type);
        EXPECT_EQ(changes.aliasChanged, c.type != InboundRtpProcessor::kAliasOwn);
    }
    // A CNAME names the talker and is reported with the next packet.
    processor->setCname("carol");
    EXPECT_EQ(feedPcm(2), InboundPacketResult::accepted);
    EXPECT_TRUE(changes.aliasChanged);
    EXPECT_EQ(std::string(processor->talkerInformation().header.alias, kHdrExtAliasSize), "carol           ");
}

TEST_F(InboundRtpProcessorTest, RefusalsGiveTheirResults) {
    struct Case {
        const char *what;
        std::function<void()> arrange;
        Frame frame;
        InboundPacketResult result;
    };
    Frame unknownType = pcmFrame(1);
    unknownType.payloadType = 50;
    Frame tagged = pcmFrame(1);
    tagged.hasExtension = true;
    tagged.subchannelTag = 9;
    Frame undecodable = pcmFrame(1);
    undecodable.payload = {0x01};
    const std::vector<Case> cases = {
        {"no decoder", [] {}, unknownType, InboundPacketResult::noDecoder},
        {"another sub-channel", [] {}, tagged, InboundPacketResult::otherSubchannel},
        {"no packet", [this] { owner.packetBudget = 0; }, pcmFrame(1), InboundPacketResult::rtpPacketAllocationFailed},
        {"no audio", [] {}, undecodable, InboundPacketResult::decodeFailed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        owner.packetBudget = -1;
        make();
        c.arrange();
        EXPECT_EQ(feed(c.frame), c.result);
        EXPECT_FALSE(changes.accepted);
        // The processor stays usable.
        owner.packetBudget = -1;
        EXPECT_EQ(feedPcm(2), InboundPacketResult::accepted);
    }

    // Too short to be RTP at all, or a header running past the datagram.
    make();
    const uint8_t shortBytes[4] = {0x80, 0, 0, 1};
    EXPECT_EQ(processor->processPacket(shortBytes, sizeof(shortBytes), changes),
              InboundPacketResult::rtpPacketLoadFailed);
    std::vector<uint8_t> csrcs = build(pcmFrame(1));
    csrcs[0] |= 0x0F;
    csrcs.resize(40);
    EXPECT_EQ(processor->processPacket(csrcs.data(), csrcs.size(), changes), InboundPacketResult::rtpPacketLoadFailed);
}

TEST_F(InboundRtpProcessorTest, IgnoredSourceIsRefusedForGood) {
    std::memcpy(owner.ignoredAlias, "MALLORY         ", kHdrExtAliasSize);
    Frame frame = pcmFrame(1);
    frame.hasExtension = true;
    frame.alias = "MALLORY";
    EXPECT_EQ(feed(frame), InboundPacketResult::ignoredSource);
    std::memset(owner.ignoredAlias, 0, kHdrExtAliasSize);
    EXPECT_EQ(feedPcm(2), InboundPacketResult::ignoredSource);
    EXPECT_EQ(owner.decodersCreated, 0);
}

TEST_F(InboundRtpProcessorTest, OverflowTrimsFromTheHead) {
    ConfigurationObjects::RtpProfile profile = testProfile();
    profile.jitterMaxMs = 100;  // overflow at 800 samples
    make(profile);
    for (uint16_t sequence = 1; sequence <= 5; sequence++) feedPcm(sequence);
    EXPECT_EQ(processor->stats().trimmedSamples, 0u);
    feedPcm(6);
    InboundRtpProcessor::Stats stats = processor->stats();
    EXPECT_EQ(stats.trimmedSamples, 160u);
    EXPECT_EQ(stats.samplesInQueue, 800u);
    EXPECT_EQ(drainFrames(), (std::vector<int16_t>{2, 3, 4, 5, 6}));
}

TEST_F(InboundRtpProcessorTest, RepeatedOverflowIsOneLinePerWindowWithTheCountHeldBack) {
    ConfigurationObjects::RtpProfile profile = testProfile();
    profile.jitterMaxMs = 100;  // every packet from the fifth on reaches the overflow depth
    make(profile);
    auto overflowLines = [&] {
        std::vector<std::string> texts;
        for (const auto &line : log.lines()) {
            if (line.text.rfind("jitter buffer overflow detected", 0) == 0) texts.push_back(line.text);
        }
        return texts;
    };
    for (uint16_t sequence = 1; sequence <= 30; sequence++) feedPcm(sequence);  // 600 ms
    EXPECT_EQ(processor->stats().trimmedSamples, 25u * kFrameSamples);
    ASSERT_EQ(overflowLines().size(), 1u);

    paceMs = RepeatedLineThrottle::kDefaultWindowMs;
    feedPcm(31);
    const std::vector<std::string> lines = overflowLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("(25 more held back)"), std::string::npos) << lines[1];
}

TEST_F(InboundRtpProcessorTest, QueueLongAboveTheMaximumIsClippedToTheMiddle) {
    ConfigurationObjects::RtpProfile profile = testProfile();
    profile.jitterMaxMs = 100;  // overflow at 800, minimum 533
    profile.jitterMaxFactor = 1;
    profile.jitterMaxTrimMs = 0;
    profile.jitterMaxExceededClipPerc = 10;
    profile.jitterMaxExceededClipHangMs = 1500;
    make(profile);
    // The fifth packet reaches the overflow depth and starts the hang time.
    for (uint16_t sequence = 1; sequence <= 5; sequence++) feedPcm(sequence);
    EXPECT_EQ(processor->stats().trimmedSamples, 0u);
    paceMs = 1500;
    feedPcm(6);
    InboundRtpProcessor::Stats stats = processor->stats();
    EXPECT_EQ(stats.trimmedSamples, 427u);
    EXPECT_EQ(stats.samplesInQueue, 533u);
    EXPECT_TRUE(log.has(kLogWarning, processor->logTag(),
                        "samples in queue of 960 significantly exceeds max of 533, should clip 427 samples"));
    // The partly trimmed packet plays its rest first.
    EXPECT_EQ(poll(53), std::vector<int16_t>(53, 3));
    EXPECT_EQ(poll().front(), 4);
}

// Just before each poll a queue released at its threshold holds about the
// threshold and the poll's block. A burst that puts more in it and stays for
// a second is a backlog, not jitter: the queue drops from its head to the
// threshold and the block, and plays on in order from there. A burst that
// plays out within the second (the frames behind it come late by as much)
// loses nothing, nor does a queue at its usual depth. (A floor of 60 ms
// keeps the threshold where it was at the release once polls are seen.)
TEST_F(InboundRtpProcessorTest, ADepthHeldAPollAboveTheThresholdForASecondDropsFromTheHead) {
    struct Case {
        const char *name;
        uint16_t burst;
        uint16_t gap;
        // The poller is behind: it polls twice every other period, as an
        // engine making up the polls it owes does.
        bool makingUp;
        // The group sheds what it receives: the engine is beyond its load.
        bool shedding;
        bool trimmed;
    };
    const Case cases[] = {
        {"usual depth", 0, 0, false, false, false},
        {"a burst played out", 4, 4, false, false, false},
        {"a burst that stays", 4, 0, false, false, true},
        {"depth the polls owed will take", 4, 0, true, false, false},
        {"depth the polls owed, while the group sheds", 4, 0, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConfigurationObjects::RtpProfile profile = testProfile();
        profile.jitterMinMs = 60;
        make(profile);
        uint16_t sequence = 1;
        for (; sequence <= 3; sequence++) feedPcm(sequence);
        ASSERT_TRUE(processor->stats().queueReleased);
        paceMs = 0;
        for (uint16_t i = 0; i < c.burst; i++) feedPcm(sequence++);
        paceMs = 20;
        owner.shedMs = c.shedding ? static_cast<uint64_t>(clock.nowMs()) : 0;
        std::vector<int16_t> firsts;
        uint64_t trimmedAt900Ms = 0;
        for (int i = 0; i < 100; i++) {
            // The frames behind a played-out burst come late by as much.
            if (i >= c.gap) {
                feedPcm(sequence++);
            } else {
                clock.advanceMs(20);
            }
            for (int k = 0; k < (c.makingUp ? 2 * (i % 2) : 1); ++k) {
                const std::vector<int16_t> out = poll();
                ASSERT_EQ(out.size(), kFrameSamples) << i;
                firsts.push_back(out.front());
            }
            if (i == 45) trimmedAt900Ms = processor->stats().trimmedSamples;
        }
        const InboundRtpProcessor::Stats stats = processor->stats();
        EXPECT_EQ(trimmedAt900Ms, 0u);
        EXPECT_EQ(stats.trimmedSamples != 0, c.trimmed);
        if (!c.makingUp) {
            EXPECT_LE(stats.samplesInQueue, stats.releaseThresholdSamples + kFrameSamples);
        }
        // Whatever was dropped went from the head: play-out stays in order.
        EXPECT_TRUE(std::is_sorted(firsts.begin(), firsts.end()));
        EXPECT_EQ(stats.underruns, 0u);
    }
}

// A talk spurt that began while its frames came unevenly (an engine busy
// starting hundreds of talkers at once) is released deeper; once they come
// evenly the threshold falls, but the depth the queue was released at is
// its own: it plays every frame, however long it stays that deep. Unless
// its group shed received audio since, or in the seconds before (the engine
// was beyond its load, and its backlog deepened the release): then the
// depth goes after a second.
TEST_F(InboundRtpProcessorTest, TheDepthAQueueWasReleasedAtIsTrimmedOnlyAfterTheEngineShed) {
    struct Case {
        const char *name;
        int64_t shedMs;  // from the release; 0: none
        bool trimmed;
    };
    const Case cases[] = {
        {"nothing shed", 0, false},
        {"the group shed after the release", 1, true},
        {"the group shed 4 s before the release", -4000, true},
        {"the group shed 6 s before the release", -6000, false},
    };
    for (const Case &c : cases) {
        const bool shed = c.trimmed;
        SCOPED_TRACE(c.name);
        ConfigurationObjects::RtpProfile profile = testProfile();
        profile.mode = ConfigurationObjects::RtpProfile::jmStandard;
        make(profile);
        owner.shedMs = 0;
        uint16_t sequence = 1;
        clock.advanceMs(10000);
        const int64_t startMs = clock.nowMs();
        // Frames 0 and 40 ms apart until the queue is released.
        paceMs = 0;
        while (!processor->stats().queueReleased && sequence < 50) {
            clock.advanceMs(sequence % 2 == 0 ? 40 : 0);
            feedPcm(sequence++);
        }
        ASSERT_TRUE(processor->stats().queueReleased);
        const uint64_t releasedAt = processor->stats().releaseThresholdSamples;
        paceMs = 20;
        // The release came with the last frame fed.
        if (c.shedMs != 0) owner.shedMs = static_cast<uint64_t>((c.shedMs < 0 ? startMs : clock.nowMs()) + c.shedMs);
        std::vector<int16_t> firsts;
        for (int i = 0; i < 150; i++) {
            feedPcm(sequence++);
            const std::vector<int16_t> out = poll();
            ASSERT_EQ(out.size(), kFrameSamples) << i;
            firsts.push_back(out.front());
        }
        const InboundRtpProcessor::Stats stats = processor->stats();
        ASSERT_LT(stats.releaseThresholdSamples, releasedAt) << "the jitter has gone";
        EXPECT_EQ(stats.trimmedSamples != 0, shed);
        EXPECT_EQ(stats.underruns, 0u);
        EXPECT_TRUE(std::is_sorted(firsts.begin(), firsts.end()));
        if (!shed) {
            for (size_t i = 1; i < firsts.size(); ++i) ASSERT_EQ(firsts[i], firsts[i - 1] + 1) << i;
        }
    }
}

TEST_F(InboundRtpProcessorTest, PollHandsOutByMixMuteAndSilence) {
    for (uint16_t sequence = 1; sequence <= 6; sequence++) feedPcm(sequence);
    owner.hasRule = false;
    processor->setReportToBridge(true);

    std::vector<int16_t> dst(kFrameSamples, 32767);
    EXPECT_EQ(processor->pollSourceAudio(dst.data(), kFrameSamples, true), kFrameSamples);
    EXPECT_EQ(dst, std::vector<int16_t>(kFrameSamples, 32767)) << "mixing saturates";

    processor->setRxMuted(true);
    dst.assign(kFrameSamples, 7);
    EXPECT_EQ(processor->pollSourceAudio(dst.data(), kFrameSamples, true), kFrameSamples);
    EXPECT_EQ(dst, std::vector<int16_t>(kFrameSamples, 7));
    EXPECT_EQ(processor->pollSourceAudio(dst.data(), kFrameSamples, false), kFrameSamples);
    EXPECT_EQ(dst, std::vector<int16_t>(kFrameSamples, 0));
    processor->setRxMuted(false);

    // Silenced: the queue drains at the normal pace, nothing comes out.
    processor->setSilenced(true);
    dst.assign(kFrameSamples, 7);
    EXPECT_EQ(processor->pollSourceAudio(dst.data(), kFrameSamples, false), 0u);
    EXPECT_EQ(dst, std::vector<int16_t>(kFrameSamples, 7));
    processor->setSilenced(false);
    EXPECT_EQ(poll().front(), 5);
    // The bridge saw every block, muted or not.
    ASSERT_EQ(owner.bridged.size(), 5 * kFrameSamples);
    EXPECT_EQ(owner.bridged[3 * kFrameSamples], 4);
}

// The bridge learns when each handed-out frame's datagram reached the engine
// (the kernel's receipt, given with the packet), so that a target can tell
// audio too old to send; without one it is the packet's intake.
TEST_F(InboundRtpProcessorTest, TheBridgeIsToldWhenEachFrameReachedTheEngine) {
    processor->setReportToBridge(true);
    std::vector<uint64_t> intakes;
    for (uint16_t sequence = 1; sequence <= 6; sequence++) {
        clock.advanceMs(paceMs);
        const uint64_t intake = static_cast<uint64_t>(clock.nowNs() / 1000000);
        std::vector<uint8_t> bytes = build(pcmFrame(sequence));
        // Odd frames say they waited 150 ms before their intake.
        const uint64_t origin = sequence % 2 == 1 ? intake - 150 : 0;
        processor->processPacket(bytes.data(), bytes.size(), changes, origin);
        intakes.push_back(sequence % 2 == 1 ? intake - 150 : intake);
    }
    std::vector<int16_t> firsts = drainFrames();
    ASSERT_EQ(firsts.size(), 6u);
    ASSERT_EQ(owner.bridgedOrigins.size(), 6u);
    EXPECT_EQ(owner.bridgedOrigins, intakes);
}

TEST_F(InboundRtpProcessorTest, MixParametersComeFromTheRuleOrTheGroup) {
    bool mute = true;
    int left = 0, right = 0, gain = -1;
    processor->getMixParameters(&mute, &left, &right, &gain);
    EXPECT_EQ(std::make_tuple(mute, left, right, gain), std::make_tuple(false, 100, 90, 0));
    owner.hasRule = true;
    owner.ruleMute = true;
    processor->getMixParameters(&mute, &left, &right, nullptr);
    EXPECT_EQ(std::make_tuple(mute, left, right), std::make_tuple(true, 10, 20));
}

TEST_F(InboundRtpProcessorTest, ArrivalJitterRaisesTheDepth) {
    ConfigurationObjects::RtpProfile profile = testProfile();
    profile.jitterForceTrimAtMs = 20;
    make(profile);
    paceMs = 0;
    const uint64_t before = processor->stats().minimumSamples;
    // Frames of 20 ms arriving alternately 0 and 40 ms apart.
    for (uint16_t sequence = 1; sequence <= 20; sequence++) {
        clock.advanceMs(sequence % 2 == 0 ? 40 : 0);
        feedPcm(sequence);
    }
    InboundRtpProcessor::Stats stats = processor->stats();
    EXPECT_GT(stats.jitterMs, 10.0);
    EXPECT_LT(stats.jitterMs, 20.0);
    EXPECT_GT(stats.minimumSamples, before + 5 * 10 * 8 - 1);
}

TEST_F(InboundRtpProcessorTest, ExpiryFollowsActivityAndDrainsAStartedQueueFirst) {
    ConfigurationObjects::RtpProfile profile = testProfile();
    profile.inboundProcessorInactivityMs = 500;
    make(profile);
    feedPcm(1);
    processor->setStarted(true);
    const int64_t t0 = clock.nowMs();
    EXPECT_FALSE(processor->isInactive(t0 + 500, 1));
    EXPECT_TRUE(processor->isInactive(t0 + 501, 1));
    EXPECT_FALSE(processor->isExpired(t0 + 500));
    // Audio still buffered: the expiry releases it first.
    EXPECT_FALSE(processor->isExpired(t0 + 501));
    EXPECT_TRUE(processor->stats().queueReleased);
    EXPECT_FALSE(processor->isExpired(t0 + 2500));
    EXPECT_TRUE(processor->isExpired(t0 + 2501));
    poll();
    EXPECT_TRUE(processor->isExpired(t0 + 501));
}

TEST_F(InboundRtpProcessorTest, CountsItselfAmongActiveProcessors) {
    const uint32_t before = engineProcessValues().activeRtpProcessors.load();
    {
        InboundRtpProcessor another(&owner, 5, testProfile(), &clock);
        EXPECT_EQ(engineProcessValues().activeRtpProcessors.load(), before + 1);
    }
    EXPECT_EQ(engineProcessValues().activeRtpProcessors.load(), before);
}

TEST_F(InboundRtpProcessorTest, DetailedLoggingWritesTheQueueLines) {
    ScopedEnv detailed("TAVRIX_JB_LOG_DETAILED", "1");
    make();
    for (uint16_t sequence : {1, 2, 4, 3}) feedPcm(sequence);
    int packetLines = 0;
    bool outOfOrderWarned = false;
    for (const RecordingLogger::Line &line : log.lines()) {
        if (line.tag != processor->logTag()) continue;
        if (line.text.rfind("#JB# pkt ssrc=0x11223344 seq=", 0) == 0) packetLines++;
        if (line.level == kLogWarning && line.text.find("seq=3 ts=1480 order=out_of_order marker=0") != std::string::npos) {
            outOfOrderWarned = true;
        }
    }
    EXPECT_EQ(packetLines, 4);
    EXPECT_TRUE(outOfOrderWarned);
    EXPECT_FALSE(log.lines().empty());
    bool settings = false;
    for (const RecordingLogger::Line &line : log.lines()) {
        settings |= line.text.rfind("#JB# settings start ssrc=0x11223344 mode=jmReleaseOnTxEnd jitterMinMs=20", 0) == 0;
    }
    EXPECT_TRUE(settings);
}

std::vector<std::string> readLines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(InboundRtpProcessorTest, CsvFileIsSharedByEveryProcessorAndEmptiedOnce) {
    char path[] = "/tmp/irp_csv_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "stale\n", 6), 6);
    close(fd);
    paceMs = 0;
    {
        ScopedEnv csv("TAVRIX_RTP_CSV_LOG_BASE_NAME", path);
        make();
        InboundRtpProcessor second(&owner, 7, testProfile(), &clock);
        feedPcm(1);
        clock.advanceMs(25);
        feedPcm(2);
        std::vector<uint8_t> other = build(pcmFrame(9));
        second.processPacket(other.data(), other.size(), changes);
        processor.reset();
        // A processor made later keeps adding to the same file.
        make();
        feedPcm(5);
    }
    std::vector<std::string> lines = readLines(path);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "wallclock,wallclock_delta,jitter,marker,seq,ts");
    const std::regex row(R"(\d+,\d+,\d+\.\d{6},[01],\d+,\d+)");
    for (size_t i = 1; i < lines.size(); i++) EXPECT_TRUE(std::regex_match(lines[i], row)) << lines[i];
    EXPECT_EQ(lines[2].substr(lines[2].find(',') + 1), "25,0.312500,0,2,1320");
    EXPECT_NE(lines[3].find(",9,2440"), std::string::npos);
    std::remove(path);
}

}  // namespace
