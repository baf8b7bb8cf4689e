/*
 * Exercises a group's receive-side audio controls: per-talker rules, mute and volume, tag
 * filtering, payload id registration, PCM power tracking and the expiry timer. The tests create
 * groups through the engine, feed them RTP packets so that each new audio talker gets an inbound
 * processor, and read back what that processor or the group reports. Group calls mostly run on
 * engineMainQ through onMain, which has finished when it returns, so locals captured by reference
 * can be checked right after it. Subscriber events arrive later, so settle comes before they are
 * counted. The group is built as a ControlsProbe, which exposes the timer members and counts its
 * own destruction.
 */
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/group_receive_fixture.h"
#include "support/wait_until.h"
#include "tavrix/codecs/g711.h"

namespace {

// Shared by all tests of the process and only ever growing, so a test must take a baseline first
// and wait for a rise above it. Atomic because a group may be destroyed on a thread other than the
// one that polls the count.
std::atomic<int> controlsProbesDestroyed{0};

// Opens the receive expiry timer to the tests and tells when it is gone.
class ControlsProbe : public ReceiveProbe {
public:
    ~ControlsProbe() override { controlsProbesDestroyed++; }
    using Group::expiryTimerId_;
    using Group::onExpiryTimer;
};

// What a talker's processor reports through getMixParameters.
struct Traits {
    bool muted;
    int left;
    int right;
    int gain;
};

// All four fields take part, so a case that changes one setting also proves that the other three
// stayed as they were.
bool operator==(const Traits &a, const Traits &b) {
    return a.muted == b.muted && a.left == b.left && a.right == b.right && a.gain == b.gain;
}

// GoogleTest prints both values through this when a comparison fails. It is found by
// argument-dependent lookup, so it has to stay in the same namespace as Traits.
std::ostream &operator<<(std::ostream &out, const Traits &t) {
    return out << "{muted " << t.muted << ", " << t.left << "/" << t.right << "/" << t.gain << "}";
}

// Text form of the sixteen bytes that extension() generates (0x00, 0x11, up to 0xFF); change both
// together or the node id rule stops matching.
constexpr char kNodeText[] = "{00112233-4455-6677-8899-aabbccddeeff}";

// A talker's group header extension with alias, node id and sub-channel tag
// as given (empty alias, no node, tag 0: the field is left out).
std::vector<uint8_t> extension(const std::string &alias, bool withNode, uint16_t tag = 0) {
    uint8_t aliasBytes[kHdrExtAliasSize] = {};
    // Copies at most kHdrExtAliasSize bytes; a shorter alias keeps zero bytes behind it, because
    // the array was cleared.
    std::memcpy(aliasBytes, alias.data(), std::min(alias.size(), kHdrExtAliasSize));
    uint8_t nodeId[kHdrExtNodeIdSize] = {};
    // Byte i is i * 0x11, so byte 1 is 0x11 and byte 15 is 0xFF, which spells kNodeText.
    for (size_t i = 0; i < kHdrExtNodeIdSize; ++i) nodeId[i] = static_cast<uint8_t>(i * 0x11);
    uint8_t fields = 0;
    if (!alias.empty()) fields |= kHdrExtFieldAlias;
    if (withNode) fields |= kHdrExtFieldNodeId;
    if (tag != 0) fields |= kHdrExtFieldSubchannelTag;
    uint8_t out[kHdrExtMaxDataSize] = {};
    const uint16_t length = buildHeaderExtension(0, 1, fields, aliasBytes, nodeId, tag, 0, out);
    // Keeps just the bytes the builder reported as written, not the whole maximum-size buffer.
    return std::vector<uint8_t>(out, out + length);
}

// A 1000 Hz tone at 8000 samples per second, so one period is 8 samples. Counts that are multiples
// of 8 hold whole periods, which keeps the mean square at about amplitude squared over 2.
std::vector<int16_t> sine(double amplitude, size_t count) {
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * 1000.0 * i / 8000.0)));
    }
    return samples;
}

} // namespace

class GroupControlsTest : public GroupReceiveFixture {
protected:
    void SetUp() override {
        // Set before the base SetUp runs, so that the engine is given this factory. audioGroup's
        // static_cast depends on it: each group made here must really be a ControlsProbe.
        extraFactories = [](EngineFactories &factories) {
            factories.makeGroup = []() -> Group * { return new ControlsProbe(); };
        };
        RealGroupFixture::SetUp();
    }

    ControlsProbe *audioGroup(const nlohmann::json &edits = nlohmann::json::object()) {
        nlohmann::json json = audioGroupJson("g1");
        // merge_patch merges nested objects, so an edit replaces just the members it names; a null
        // value would remove a member. The id stays "g1", so a test has to delete the group before
        // it creates another.
        json.merge_patch(edits);
        return static_cast<ControlsProbe *>(joinedGroup(json));
    }

    // The mix parameters of the talker's processor (made by one packet);
    // before runs on engineMainQ between the packet and the reading.
    Traits traitsOf(ControlsProbe *group, uint32_t ssrc, const std::string &alias, bool withNode,
                    const std::function<void()> &before = {}) {
        // The packet carries the alias and node id the rules are matched against, and its arrival
        // creates the processor that is looked up below.
        feed(group, rtp(ssrc, 1, 160, 0, ulawFrame(), extension(alias, withNode)));
        // A fatal assertion inside the lambda leaves the lambda only, and the caller then gets
        // this zeroed value. No case expects left and right both 0, so the comparison fails as
        // well.
        Traits t{};
        onMain([&] {
            InboundRtpProcessor *processor = group->findInboundProcessor(ssrc, false);
            ASSERT_NE(processor, nullptr);
            if (before) before();
            processor->getMixParameters(&t.muted, &t.left, &t.right, &t.gain);
            // The next case starts with a fresh talker.
            group->cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(processor);
            group->removeZombieInboundProcessors(0);
        });
        return t;
    }

    uint64_t packetsReceived(ControlsProbe *group, uint32_t ssrc) {
        uint64_t n = 0;
        onMain([&] {
            InboundRtpProcessor *processor = group->findInboundProcessor(ssrc, false);
            ASSERT_NE(processor, nullptr);
            n = processor->stats().packetsReceived;
        });
        return n;
    }
};

TEST_F(GroupControlsTest, RulesPickAliasThenNodeIdThenSsrcElseTheGroupSettings) {
    ControlsProbe *group =
        audioGroup({{"audio", {{"outputLevelLeft", 60}, {"outputLevelRight", 70}, {"outputGain", 5}}}});
    // Differs from the 100/100/0 that a matching rule starts from, so a result shows whether a
    // rule was hit. A rule replaces the group settings as a whole: "leftPerc" 0 alone gives
    // 0/100/0, not 0/70/5.
    const Traits defaults{false, 60, 70, 5};
    const std::string baseAndSsrc7 = R"({"rxAudio":[{"alias":"BASE","leftPerc":0},{"ssrc":7,"muted":true}]})";
    // Three usable elements, one each for ssrc, node id and alias, mixed with a plain string and
    // an unknown member "colour", neither of which may disturb the others.
    const std::string nodeRule = std::string(R"({"rxAudio":[{"ssrc":9,"leftPerc":20},{"nodeId":")") + kNodeText +
                                 R"(","leftPerc":10},"junk",{"alias":"ZED","rightPerc":1,"colour":"red"}]})";
    struct Case {
        const char *name;
        std::string rules;
        uint32_t ssrc;
        std::string alias;
        bool withNode;
        Traits expected;
    };
    // For ssrc 7 with alias "BASE" the alias element wins, giving left 0 and not muted, although
    // the ssrc element would mute it. The element with alias "BOTH" and ssrc 9 is reachable by
    // alias alone, so ssrc 9 under another alias gets the defaults. The 19-character alias is cut
    // after "P", its sixteenth character.
    const std::vector<Case> cases = {
        {"alias rule", baseAndSsrc7, 1, "BASE", false, {false, 0, 100, 0}},
        {"ssrc rule", baseAndSsrc7, 7, "OTHER", false, {true, 100, 100, 0}},
        {"alias beats ssrc", baseAndSsrc7, 7, "BASE", false, {false, 0, 100, 0}},
        {"no rule", baseAndSsrc7, 8, "OTHER", false, defaults},
        {"no alias at all", baseAndSsrc7, 8, "", false, defaults},
        {"alias and ssrc stored under the alias only", R"({"rxAudio":[{"alias":"BOTH","ssrc":9,"gainPerc":30}]})",
         9, "X", false, defaults},
        {"alias of that element", R"({"rxAudio":[{"alias":"BOTH","ssrc":9,"gainPerc":30}]})", 3, "BOTH", false,
         {false, 100, 100, 30}},
        {"long alias keeps 16 characters", R"({"rxAudio":[{"alias":"ABCDEFGHIJKLMNOPQRS","gainPerc":7}]})", 3,
         "ABCDEFGHIJKLMNOP", false, {false, 100, 100, 7}},
        {"node id beats ssrc", nodeRule, 9, "X", true, {false, 10, 100, 0}},
        {"ssrc without that node", nodeRule, 9, "X", false, {false, 20, 100, 0}},
        {"other members ignored", nodeRule, 4, "ZED", false, {false, 100, 1, 0}},
        {"bad node id drops the element, ssrc or not", R"({"rxAudio":[{"nodeId":"nope","ssrc":9,"muted":true}]})", 9,
         "X", false, defaults},
        {"muted only as a boolean", R"({"rxAudio":[{"ssrc":9,"muted":1,"leftPerc":"5"}]})", 9, "X", false,
         {false, 100, 100, 0}},
        {"later element replaces", R"({"rxAudio":[{"ssrc":9,"leftPerc":1},{"ssrc":9,"leftPerc":2}]})", 9, "X", false,
         {false, 2, 100, 0}},
        {"ssrc 0 is no key", R"({"rxAudio":[{"ssrc":0,"leftPerc":1}]})", 9, "X", false, defaults},
        {"unparsable text", R"({"rxAudio":[{"ssrc":9,"leftPerc":1})", 9, "X", false, defaults},
        {"rxAudio not an array", R"({"rxAudio":{"ssrc":9,"leftPerc":1}})", 9, "X", false, defaults},
        {"empty text after rules", "", 1, "BASE", false, defaults},
    };
    for (const Case &c : cases) {
        bool ok = false;
        // Each call replaces the rules of the previous case. It returns true even for unparsable
        // or empty text, which then leaves no rule in force.
        onMain([&] { ok = group->setRules(c.rules); });
        EXPECT_TRUE(ok) << c.name;
        EXPECT_EQ(traitsOf(group, c.ssrc, c.alias, c.withNode), c.expected) << c.name;
    }
    // Five cases install baseAndSsrc7 and three install nodeRule, and each installation logs its
    // elements once. The figures are left/right/gain/muted, an order that differs from Traits, and
    // the alias is padded with spaces to 16 characters. Adding a case that reuses either text
    // changes these counts.
    EXPECT_EQ(logger.count("set audio traits 0/100/0/0 for alias 'BASE            '"), 5u);
    EXPECT_EQ(logger.count("set audio traits 100/100/0/1 for ssrc 7"), 5u);
    EXPECT_EQ(logger.count(std::string("set audio traits 10/100/0/0 for nodeId '") + kNodeText + "'"), 3u);
}

TEST_F(GroupControlsTest, OutputMuteAndHalfDuplexTransmissionMuteEveryTalker) {
    const std::string rules = R"({"rxAudio":[{"alias":"BASE","leftPerc":0}]})";
    struct Case {
        const char *name;
        bool fdx;
        bool rxMuted;
        bool transmitting;
        bool expectMuted;
    };
    // Muting is expected when rx is muted, or when the group transmits without full duplex. The
    // last row shows that transmitting alone is not enough.
    const std::vector<Case> cases = {
        {"idle", false, false, false, false},
        {"rx muted", true, true, false, true},
        {"half duplex transmitting", false, false, true, true},
        {"full duplex transmitting", true, false, true, false},
    };
    for (const Case &c : cases) {
        ControlsProbe *group = audioGroup({{"txAudio", {{"fdx", c.fdx}}}});
        // Handed to traitsOf, so it runs after the packet has created the processor and just
        // before the reading; the mute must therefore reach a talker that already exists. Writing
        // transmitting_ directly bypasses the normal path, so publishRxAudioState has to follow
        // for the processors to see it.
        auto state = [&] {
            if (c.rxMuted) group->muteRx();
            group->transmitting_ = c.transmitting;
            group->publishRxAudioState();
        };
        onMain([&] { group->setRules(rules); });
        const Traits ruled = traitsOf(group, 1, "BASE", false, state);
        const Traits plain = traitsOf(group, 2, "OTHER", false, state);
        // The mute is laid over the rule and does not replace it: left stays 0 for the ruled
        // talker and 100 for the plain one.
        EXPECT_EQ(ruled, (Traits{c.expectMuted, 0, 100, 0})) << c.name;
        EXPECT_EQ(plain, (Traits{c.expectMuted, 100, 100, 0})) << c.name;
        onMain([&] { group->transmitting_ = false; });
        // The next row creates "g1" again with another fdx value, so the old group has to be gone
        // first.
        engine->deleteGroup("g1");
        settle();
    }
}

TEST_F(GroupControlsTest, MuteAndVolumeReachTheAudioThreadsAtOnce) {
    ControlsProbe *group = audioGroup();
    // Called from the test thread, not through onMain, and without a settle, because the new
    // values must be visible to other threads as soon as the operation returns.
    auto defaults = [&] {
        Traits t{};
        group->getRxAudioDefaults(&t.muted, &t.left, &t.right, &t.gain);
        return t;
    };
    onMain([&] { EXPECT_TRUE(group->muteRx()); });
    EXPECT_EQ(defaults(), (Traits{true, 100, 100, 0}));
    onMain([&] { EXPECT_TRUE(group->setRxVolume(30, 40)); });
    // Volume and mute are independent: setting 30/40 while muted keeps the mute, and unmuting
    // later keeps 30/40.
    EXPECT_EQ(defaults(), (Traits{true, 30, 40, 0}));
    onMain([&] { EXPECT_TRUE(group->unmuteRx()); });
    EXPECT_EQ(defaults(), (Traits{false, 30, 40, 0}));
    settle();
    EXPECT_EQ(jsonOf("onGroupRxMuted", "g1").size(), 1u);
    EXPECT_EQ(jsonOf("onGroupRxUnmuted", "g1").size(), 1u);
    EXPECT_EQ(subscriber.count("onGroupRxVolumeChanged"), 1u);
}

TEST_F(GroupControlsTest, AudioOperationsAreRefusedOnRawGroups) {
    nlohmann::json json = audioGroupJson("r1");
    json["type"] = 3;
    json.erase("txAudio");
    create(json);
    Group *group = probe("r1");
    ASSERT_NE(group, nullptr);
    struct Case {
        const char *line;
        std::function<bool()> operation;
    };
    const std::vector<Case> cases = {
        {"failed to mute rx - not an audio group", [&] { return group->muteRx(); }},
        {"failed to unmute rx - not an audio group", [&] { return group->unmuteRx(); }},
        {"failed to mute tx - not an audio group", [&] { return group->muteTx(); }},
        {"failed to unmute tx - not an audio group", [&] { return group->unmuteTx(); }},
        {"failed to set rx tag - not an audio group", [&] { return group->setRxTag(5); }},
        {"failed to set rx volume - not an audio group", [&] { return group->setRxVolume(1, 2); }},
        {"failed to register payload id - not an audio group", [&] { return group->registerRtpHandler(96); }},
        {"failed to unregister payload id - not an audio group", [&] { return group->unregisterRtpHandler(96); }},
    };
    for (const Case &c : cases) {
        // Starts as true so that only a refusal by the operation itself can make the check pass.
        bool result = true;
        onMain([&] { result = c.operation(); });
        EXPECT_FALSE(result) << c.line;
        EXPECT_EQ(logger.count(c.line), 1u) << c.line;
    }
    // The refused calls left no mute behind. Rules are not among the refused operations and are
    // accepted here too.
    onMain([&] {
        EXPECT_FALSE(group->isRxMuted());
        EXPECT_FALSE(group->isTxMuted());
        EXPECT_TRUE(group->setRules(R"({"rxAudio":[{"ssrc":7}]})"));
    });
    settle();
    // A refusal shows up in the return value and the log only; the subscriber hears nothing.
    for (const char *event : {"onGroupRxMuted", "onGroupRxUnmuted", "onGroupTxMuted", "onGroupTxUnmuted",
                              "onGroupRxVolumeChanged"}) {
        EXPECT_EQ(subscriber.count(event), 0u) << event;
    }
}

TEST_F(GroupControlsTest, RxTagFiltersCurrentAndLaterTalkers) {
    ControlsProbe *group = audioGroup();
    feed(group, rtp(1, 1, 160, 0, ulawFrame()));
    ASSERT_EQ(packetsReceived(group, 1), 1u);
    onMain([&] { EXPECT_TRUE(group->setRxTag(5)); });

    // The current talker: untagged and other tags are dropped, tag 5 kept.
    feed(group, rtp(1, 2, 320, 0, ulawFrame()));
    feed(group, rtp(1, 3, 480, 0, ulawFrame(), extension("A", false, 6)));
    feed(group, rtp(1, 4, 640, 0, ulawFrame(), extension("A", false, 5)));
    // One packet from before the tag was set plus the one with tag 5; the untagged packet and the
    // one with tag 6 are not counted.
    EXPECT_EQ(packetsReceived(group, 1), 2u);

    // A later talker starts with the tag.
    feed(group, rtp(2, 1, 160, 0, ulawFrame()));
    // The dropped packet still creates the talker's processor, since the lookup in packetsReceived
    // would fail otherwise; it merely counts nothing.
    EXPECT_EQ(packetsReceived(group, 2), 0u);
    feed(group, rtp(2, 2, 320, 0, ulawFrame(), extension("B", false, 5)));
    EXPECT_EQ(packetsReceived(group, 2), 1u);

    // Packets dropped by the tag filter are normal operation and must not show up as errors in the
    // health report.
    const ConfigurationObjects::GroupHealthReport report = health(group);
    EXPECT_EQ(report.generalErrors, 0u);
    EXPECT_EQ(report.lastErrorTs, 0u);
}

TEST_F(GroupControlsTest, RtpHandlerIdsAreASet) {
    ControlsProbe *group = audioGroup();
    // Registering 96 twice keeps one entry, so a single unregister removes it; a reference count
    // would leave it registered. Removing 97, which was never added, also succeeds.
    onMain([&] {
        EXPECT_TRUE(group->registerRtpHandler(96));
        EXPECT_TRUE(group->registerRtpHandler(96));
        EXPECT_TRUE(group->unregisterRtpHandler(96));
        EXPECT_TRUE(group->unregisterRtpHandler(97));
    });
    // Unregistered: a payload type 96 packet is audio again, not a host packet.
    feed(group, rtp(1, 1, 160, 96, ulawFrame()));
    settle();
    EXPECT_EQ(subscriber.count("onGroupRtpReceived"), 0u);
    onMain([&] { EXPECT_TRUE(group->registerRtpHandler(98)); });
    feed(group, rtp(2, 1, 160, 98, ulawFrame()));
    settle();
    EXPECT_EQ(subscriber.count("onGroupRtpReceived"), 1u);
    // A packet with a registered payload id goes to the host instead of the audio path, so no
    // processor was made for ssrc 2.
    onMain([&] { EXPECT_EQ(group->findInboundProcessor(2, false), nullptr); });
}

TEST_F(GroupControlsTest, PcmPowerInIsTheMeanSquareOfTheCapturedSine) {
    ControlsProbe *group = audioGroup();
    // 800 samples are 100 whole periods.
    const std::vector<int16_t> tone = sine(1000.0, 800);
    onMain([&] {
        EXPECT_FALSE(group->hasPcmPowerTrackerIn());
        // With no tracker the samples are ignored, and the reading stays 0 rather than being kept
        // for later.
        group->trackPcmPowerIn(tone.data(), tone.size());
        EXPECT_EQ(group->getPcmPowerIn(), 0.0);
        group->setPcmPowerTrackingIn(true);
        EXPECT_TRUE(group->hasPcmPowerTrackerIn());
        EXPECT_FALSE(group->hasPcmPowerTrackerOut());
        group->trackPcmPowerIn(tone.data(), tone.size());
        // Amplitude 1000 gives 1000 * 1000 / 2 = 500000. Rounding to integers turns the eight
        // samples into 0, ±707 and ±1000, whose mean square is 499924.5, well inside the 1 percent
        // tolerance.
        EXPECT_NEAR(group->getPcmPowerIn(), 500000.0, 5000.0);
        EXPECT_EQ(group->getPcmPowerOut(), 0.0);
        // Switching tracking off discards the tracker together with its reading.
        group->setPcmPowerTrackingIn(false);
        EXPECT_FALSE(group->hasPcmPowerTrackerIn());
        EXPECT_EQ(group->getPcmPowerIn(), 0.0);
    });
}

TEST_F(GroupControlsTest, PcmPowerOutFollowsTheAudioTheProcessorsHandOut) {
    ControlsProbe *group = audioGroup();
    const uint8_t code = 0x9C;
    // Each byte of the frame is the same code, so the decoded signal is constant and its mean
    // square is simply level * level.
    const double level = ulawToLinear(code);
    const std::vector<uint8_t> frame(160, code);
    feed(group, rtp(7, 1, 160, 0, frame));
    InboundRtpProcessor *processor = nullptr;
    onMain([&] {
        group->setPcmPowerTrackingOut(true);
        processor = group->findInboundProcessor(7, false);
        ASSERT_NE(processor, nullptr);
        processor->setQueueingEnabled(true);
    });
    ASSERT_NE(processor, nullptr);
    // Starts at 2 because packet 1 was used up creating the processor. Timestamps advance by 160,
    // one per mu-law byte, so the stream has no gaps.
    for (uint16_t seq = 2; seq <= 12; ++seq) feed(group, rtp(7, seq, seq * 160u, 0, frame));
    EXPECT_EQ(group->getPcmPowerOut(), 0.0);  // nothing handed out yet

    // Polled from another thread, as an audio device would.
    std::vector<int16_t> out(160);
    unsigned handed = 0;
    std::thread poller([&] { handed = processor->pollSourceAudio(out.data(), 160, false); });
    // Joining before handed and out are read both orders the accesses and keeps the captured
    // locals alive while the thread uses them.
    poller.join();
    ASSERT_EQ(handed, 160u);
    // Exactly the power of what the poller got: decoded audio, no silence.
    double sumOfSquares = 0;
    // The sum is exact in a double: 160 squares of 16-bit samples stay far below 2 to the power
    // 53, so the strict comparison that follows is fair.
    for (int16_t sample : out) sumOfSquares += static_cast<double>(sample) * sample;
    EXPECT_DOUBLE_EQ(group->getPcmPowerOut(), sumOfSquares / 160.0);
    // Guards against the comparison above passing on silence, where both sides would be 0.
    EXPECT_NEAR(group->getPcmPowerOut(), level * level, level * level * 0.01);
    EXPECT_EQ(group->getPcmPowerIn(), 0.0);
}

TEST_F(GroupControlsTest, RulesSwappedWhileADeviceThreadPolls) {
    ControlsProbe *group = audioGroup();
    feed(group, rtp(7, 1, 160, 0, ulawFrame(), extension("BASE", false)));
    InboundRtpProcessor *processor = nullptr;
    onMain([&] { processor = group->findInboundProcessor(7, false); });
    ASSERT_NE(processor, nullptr);
    // Both variables are shared between the test thread and the polling thread, hence atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> ruled{0};
    std::thread device([&] {
        while (!stop.load()) {
            bool muted = false;
            int left = 0;
            int right = 0;
            int gain = 0;
            processor->getMixParameters(&muted, &left, &right, &gain);
            // Left 3 can come only from the alias rule; the ssrc rule would give 4 and the group
            // settings 100.
            if (left == 3) ruled++;
        }
    });
    onMain([&] {
        for (int i = 0; i < 300; ++i) {
            group->setRules(R"({"rxAudio":[{"alias":"BASE","leftPerc":3},{"ssrc":7,"leftPerc":4}]})");
            group->setRules("");
        }
        // Ends with the alias rule in force, so the poller is bound to see 3 eventually even if it
        // missed every swap in the loop.
        group->setRules(R"({"rxAudio":[{"alias":"BASE","leftPerc":3}]})");
    });
    // An EXPECT, not an ASSERT: returning here would skip stop and join, and destroying a joinable
    // std::thread terminates the process.
    EXPECT_TRUE(waitUntil([&] { return ruled.load() > 0; }));
    stop = true;
    device.join();
}

TEST_F(GroupControlsTest, ExpiryTimerCallAfterTheGroupWentTouchesNothing) {
    ControlsProbe *group = audioGroup();
    feed(group, rtp(1, 1, 160, 0, ulawFrame()));
    uint64_t timerId = 0;
    // Read while the group still exists, since the id cannot be fetched from it after the
    // deletion.
    onMain([&] { timerId = group->expiryTimerId_; });
    ASSERT_NE(timerId, 0u);
    const int destroyedBefore = controlsProbesDestroyed.load();
    engine->deleteGroup("g1");
    settle();
    // Waits for the destructor itself, because deleteGroup and settle alone do not prove that the
    // last owner has let go. Only then does the call below really meet a dead group.
    ASSERT_TRUE(waitUntil([&] { return controlsProbesDestroyed.load() > destroyedBefore; }));
    // A call that was already under way on the timer thread when the group
    // cancelled its timer arrives now.
    ControlsProbe::onExpiryTimer(timerId, group);
    settle();
}
