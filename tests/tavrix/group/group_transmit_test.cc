// The group transmit path end to end: a real Engine and real groups whose
// microphone is a test input; the test plays the capture chain on
// "engineMainQ" and reads what the group sends from a UDP listener on
// 127.0.0.1. Times come from a manual clock.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/referenced_buffer.h"
#include "media/rtp_header_extension.h"
#include "net/udp_socket_connection.h"
#include "platform/thread_start.h"
#include "support/audio_device_doubles.h"
#include "support/loopback_sockets.h"
#include "support/real_group_fixture.h"
#include "support/recording_packet_receiver.h"
#include "tavrix/codecs/rtp_packet.h"

namespace {

// Opens the inner state of Group to the tests. The fixture's factory builds groups of this type,
// which is what makes the static_cast in joinedGroup valid.
class TxProbe : public GroupProbe {
public:
    using Group::joined_;
    using Group::mainConnection_;
    using Group::processInboundPacket;
    using Group::rtpTimestampIncrement;
    using Group::txConnection_;
    using Group::txRtp_;
    using Group::txSmoothingQueue_;
    using Group::txTimerPeriodNs_;
    using Group::txTimerUsers_;
};

// One datagram as RTP.
struct Datagram {
    uint8_t payloadType = 0;
    bool marker = false;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    // Stays 0 when the packet has no header extension; the tests compare with 0 to show that none
    // was sent.
    uint16_t profile = 0;
    std::vector<uint8_t> extension;
    std::vector<uint8_t> payload;

    // Reads the first two extension bytes as a big-endian number. A missing extension also gives
    // 0, so check the size or profile first where that matters.
    uint16_t extensionFlags() const {
        return extension.size() >= 2 ? static_cast<uint16_t>((extension[0] << 8) | extension[1]) : 0;
    }
};

// Reads four bytes in network order: 00 00 01 E0 gives 480. The casts come before the shifts
// because a byte of 0x80 or more shifted by 24 would not fit a signed int. The caller makes sure
// that four bytes are there.
uint32_t be32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Splits a datagram into the fixed 12-byte RTP header, an optional extension and the payload. A
// shorter datagram fails the test and comes back with default values. The payload is taken to
// start right after the header or extension, with no contributing sources between them.
Datagram parse(const std::string &bytes) {
    Datagram d;
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
    EXPECT_GE(bytes.size(), 12u);
    if (bytes.size() < 12) return d;
    // The second byte holds the marker in its top bit and the payload type in the other seven:
    // 0x80 is a marked packet of type 0.
    d.marker = (p[1] & 0x80) != 0;
    d.payloadType = p[1] & 0x7f;
    d.sequence = static_cast<uint16_t>((p[2] << 8) | p[3]);
    d.timestamp = be32(p + 4);
    d.ssrc = be32(p + 8);
    size_t offset = 12;
    if ((p[0] & 0x10) != 0) {
        d.profile = static_cast<uint16_t>((p[12] << 8) | p[13]);
        // The length counts 32-bit words and leaves out the four bytes of profile and length. Six
        // words are 24 bytes of extension, which puts the payload at 16 + 24 = 40.
        const size_t words = static_cast<size_t>((p[14] << 8) | p[15]);
        d.extension.assign(p + 16, p + 16 + 4 * words);
        offset = 16 + 4 * words;
    }
    d.payload.assign(p + offset, p + bytes.size());
    return d;
}

constexpr int32_t kMicrophoneId = 1;
constexpr uint16_t kUlawPayloadType = 0;
// Samples in one captured frame, which is 60 ms at 8 kHz and also the timestamp step expected
// between two frames.
constexpr uint32_t kFrameSamples = 480;

// Owns the listener and the connections that the groups send through. A test makes a group with
// joinedGroup, starts with begin, plays frames with captureFrame and reads the result with
// receive. Group state belongs to the engine's main queue, so it is touched only inside onMain.
class GroupTransmitTest : public RealGroupFixture {
protected:
    void beforeStart() override {
        policy.json["namedAudioDevices"] = {{"inputs", {{{"name", "mic1"}, {"id", "hw1"}}}}};
        // Copied into the policy here, so a derived fixture must set engineMaxTxSecs before it
        // calls this method.
        policy.json["internals"]["maxTxSecs"] = engineMaxTxSecs;
        extraFactories = [this](EngineFactories &factories) {
            makers.install(factories);
            factories.makeGroup = []() -> Group * { return new TxProbe(); };
        };
        // The system picks a free port, which is read back because joinedGroup needs it as the
        // destination of its connections.
        listener_ = openLoopbackSocket(AF_INET, SOCK_DGRAM);
        ASSERT_GE(listener_, 0);
        sockaddr_storage address{};
        ASSERT_TRUE(localAddressOf(listener_, address));
        port_ = ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    }

    void TearDown() override {
        // The groups hold plain pointers to connections that this fixture owns. They stop
        // transmitting and let go of those pointers on the main queue first; only then are the
        // connections stopped and the engine torn down. The engine is null when the start never
        // got that far.
        if (engine != nullptr) {
            onMain([this] {
                for (TxProbe *group : groups_) {
                    group->endTx(2);
                    group->mainConnection_ = nullptr;
                    group->txConnection_ = nullptr;
                }
            });
        }
        for (auto &connection : connections_) connection->stop();
        if (listener_ >= 0) close(listener_);
        RealGroupFixture::TearDown();
    }

    // An audio group with the test microphone, G.711 and no rangers.
    static nlohmann::json txGroupJson(const std::string &id) {
        nlohmann::json json = audioGroupJson(id);
        json["audio"] = {{"enabled", true}, {"inputId", kMicrophoneId}, {"outputId", -1}};
        // Ranger packets and begin notifications would arrive at the listener between the frames
        // and upset the exact datagram counts, so both are off unless a test asks for them.
        json["rangerPackets"] = {{"hangTimerSecs", 0}, {"count", 0}};
        json["txAudio"]["startTxNotifications"] = 0;
        return json;
    }

    // Creates the group on the manual clock, joined on a connected direct
    // path whose connection sends to the listener, with the encoder's
    // report already in (smoothingMs 0: every packet leaves at once).
    TxProbe *joinedGroup(const nlohmann::json &json, double smoothingMs = 0, bool connected = true) {
        create(json);
        auto *group = static_cast<TxProbe *>(probe(json["id"]));
        EXPECT_NE(group, nullptr);
        if (group == nullptr) return nullptr;
        auto connection = std::make_unique<UdpSocketConnection>("g4tx-test", 0, &receiver_, 0);
        connection->setInterfaceName("lo");
        connection->setRxAddress("127.0.0.1");
        connection->setRxPort(0);
        connection->setTxAddress("127.0.0.1");
        connection->setTxPort(port_);
        EXPECT_TRUE(connection->start());
        onMain([&] {
            // Writes the joined and connected state straight into the group instead of going
            // through a real join. With connected false the group still counts as joined, which is
            // how a test gets status -3 instead of -2.
            group->setClock(&clock);
            group->joined_ = true;
            group->activePath_ = Group::kPathDirect;
            group->directState_ = connected ? Group::kStateConnected : 0;
            group->mainConnection_ = connection.get();
            group->txConnection_ = connection.get();
            // Plays the encoder's report: payload type, the timestamp multiplier 8, the 60 ms
            // frame and the smoothing period. A period above 0 makes the group queue its packets
            // and send them from a timer.
            group->onAudioCaptureProvidedInfo(kUlawPayloadType, 8, 60, 0, smoothingMs);
        });
        // Moving the unique_ptr does not move the connection itself, so the pointers given to the
        // group above stay valid until TearDown.
        connections_.push_back(std::move(connection));
        groups_.push_back(group);
        return group;
    }

    // What the capture chain does with one frame: asks, then delivers the
    // encoded frame when the group wants it. Returns the answer.
    bool captureFrame(TxProbe *group) {
        bool wanted = false;
        onMain([&] {
            const std::vector<int16_t> pcm(kFrameSamples, 100);
            wanted = group->onAudioCapturePreEncode(pcm.data(), kFrameSamples, 0);
            // An unwanted frame is not delivered, just as a capture chain would skip the encoding.
            // A test that needs such a delivery calls onAudioCaptured itself.
            if (!wanted) return;
            const std::vector<uint8_t> encoded(160, 0xff);
            group->onAudioCaptured(encoded.data(), 160, kFrameSamples, 0);
        });
        return wanted;
    }

    // Returns the group's direct answer. The events follow in tasks of their own, so settle runs
    // before the caller counts them.
    bool begin(TxProbe *group, const nlohmann::json &params, bool reBegin = false) {
        bool result = false;
        onMain([&] { result = group->beginTxAdvanced(params.dump(), reBegin); });
        settle();
        return result;
    }
    // Detaches the test connection and deletes the group.
    void dropGroup(TxProbe *group) {
        onMain([&] {
            group->endTx(2);
            group->mainConnection_ = nullptr;
            group->txConnection_ = nullptr;
        });
        // The group must leave this list before it is deleted, or TearDown would use a dead
        // pointer. Its connection stays in connections_ and is stopped at the end of the test.
        groups_.erase(std::remove(groups_.begin(), groups_.end(), group), groups_.end());
        engine->deleteGroup(group->id().c_str());
        settle();
    }
    void end(TxProbe *group) {
        // The 2 comes back as the status of onGroupTxEnded.
        onMain([&] { group->endTx(2); });
        settle();
    }

    // A remote talker's packet through the group's receive task.
    void feedTalker(TxProbe *group, uint32_t ssrc, uint16_t sequence, uint8_t priority, uint16_t flags = 0) {
        uint8_t alias[kHdrExtAliasSize] = {'R'};
        const uint8_t nodeId[kHdrExtNodeIdSize] = {};
        uint8_t extension[kHdrExtMaxDataSize] = {};
        // The node id is all zeros and only the alias field is announced, so the talker is known
        // by its alias, priority and SSRC.
        const uint16_t length =
            buildHeaderExtension(flags, priority, kHdrExtFieldAlias, alias, nodeId, 0, 0, extension);
        const std::vector<uint8_t> payload(160, 0xff);
        RtpPacket packet;
        // The skeleton comes first because it lays out room for an extension of this length; the
        // header call then fills it in.
        ASSERT_TRUE(packet.buildSkeleton(length, payload.data(), payload.size()));
        ASSERT_TRUE(packet.buildHeader(kUlawPayloadType, false, ssrc, sequence, sequence * 480u, extension, length,
                                       kGroupHeaderExtensionProfile));
        onMain([&] {
            ReferencedBuffer *buffer = engine->allocateInboundPacketBuffer(packet.data(), packet.length());
            // A failed ASSERT inside a lambda leaves only the lambda, so the processing below is
            // skipped but settle still runs.
            ASSERT_NE(buffer, nullptr);
            group->processInboundPacket(Group::kMainConnectionTag, buffer, 0);
            // Gives back the test's own reference once the receive task has run.
            buffer->release();
        });
        settle();
    }

    // The next n datagrams at the listener (fewer when they stop coming).
    std::vector<Datagram> receive(size_t n, int waitMs = 5000) {
        std::vector<Datagram> out;
        while (out.size() < n) {
            pollfd descriptor{listener_, POLLIN, 0};
            // The wait applies to each datagram, not to the whole call. The first timeout ends the
            // loop, so a missing packet costs one wait and shows up as a short result.
            if (poll(&descriptor, 1, waitMs) <= 0) break;
            char bytes[65536];
            const ssize_t got = recv(listener_, bytes, sizeof(bytes), 0);
            if (got <= 0) break;
            out.push_back(parse(std::string(bytes, static_cast<size_t>(got))));
        }
        return out;
    }
    // True when nothing more arrives within waitMs.
    bool quiet(int waitMs = 200) { return receive(1, waitMs).empty(); }

    // Gives the detail of the latest such event, or a null value when there is none or its text
    // does not parse. Calling value() on null throws, so a missing event fails the test instead of
    // passing as status 0.
    nlohmann::json lastDetail(const std::string &event, const std::string &id) {
        std::vector<std::string> texts = jsonOf(event, id);
        if (texts.empty()) return nullptr;
        nlohmann::json parsed = nlohmann::json::parse(texts.back(), nullptr, false);
        return parsed.is_object() && parsed.contains("groupTxDetail") ? parsed["groupTxDetail"] : nlohmann::json();
    }

    // Seconds. Takes effect only through beforeStart; changing it inside a test body does nothing.
    int32_t engineMaxTxSecs = 30;
    AudioDeviceMakers makers;

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    RecordingPacketReceiver receiver_;
    // Keeps the connections alive for as long as a group may point at them, including those of
    // groups already dropped.
    std::vector<std::unique_ptr<UdpSocketConnection>> connections_;
    // Not owned: the engine deletes the groups.
    std::vector<TxProbe *> groups_;
};

// ---- refusals ----

TEST_F(GroupTransmitTest, RefusedBeginsReportTheirStatusAndLine) {
    // This group and the next skip joinedGroup. One is refused for its type 3, the other because
    // it lacks the microphone settings that txGroupJson adds.
    create([] {
        nlohmann::json raw = audioGroupJson("raw");
        raw["type"] = 3;
        return raw;
    }());
    nlohmann::json noMicrophone = audioGroupJson("nomic");
    create(noMicrophone);
    TxProbe *idle = joinedGroup(txGroupJson("idle"));
    TxProbe *unjoined = joinedGroup(txGroupJson("unjoined"));
    // Clears only the joined flag and keeps the connected state. The log line is the same for an
    // unjoined and an unconnected group, so the status alone, -2 or -3, tells them apart.
    onMain([&] { unjoined->joined_ = false; });
    ASSERT_NE(joinedGroup(txGroupJson("unconnected"), 0, false), nullptr);
    ASSERT_NE(idle, nullptr);

    struct Case {
        const char *id;
        nlohmann::json params;
        bool reBegin;
        int32_t status;
        const char *line;
    };
    const Case cases[] = {
        {"raw", nlohmann::json::object(), false, -1, "failed to begin tx - not an audio group"},
        {"idle", nlohmann::json::object(), true, -13, "failed to rebegin tx - not already transmitting"},
        {"nomic", nlohmann::json::object(), false, -8, "failed to begin tx - cannot subscribe to microphone"},
        {"unjoined", nlohmann::json::object(), false, -2, "failed to begin tx - not joined/connected"},
        {"unconnected", nlohmann::json::object(), false, -3, "failed to begin tx - not joined/connected"},
        {"idle", {{"receiverRxMuteForAliasSpecializer", true}, {"alias", "A"}}, false, -5,
         "failed to begin tx - parameters require rx mute alias specializer but no specializer is present"},
        {"idle", {{"receiverRxMuteForAliasSpecializer", true}, {"aliasSpecializer", 7}}, false, -5,
         "failed to begin tx - parameters require rx mute alias specializer but no alias is present"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + c.line);
        // The idle group appears in several cases, so events and log lines of an earlier case must
        // not count here.
        subscriber.clear();
        logger.clear();
        // Starts as true so that a begin that never ran, after a failed ASSERT in the lambda,
        // still fails the check below.
        bool result = true;
        onMain([&] {
            Group *group = engine->findGroup(c.id);
            ASSERT_NE(group, nullptr);
            result = group->beginTxAdvanced(c.params.dump(), c.reBegin);
        });
        settle();
        EXPECT_FALSE(result);
        EXPECT_EQ(lastDetail("onGroupTxFailed", c.id).value("status", 0), c.status);
        EXPECT_EQ(logger.count(c.line), 1u);
        EXPECT_EQ(subscriber.count("onGroupTxStarted"), 0u);
    }

    // Text that is not JSON.
    subscriber.clear();
    // Goes around the begin helper, which dumps a JSON object and so could not send broken text.
    // The status is the same -5 as for bad parameters; the log line makes the difference.
    onMain([&] { EXPECT_FALSE(idle->beginTxAdvanced("{not json", false)); });
    settle();
    EXPECT_EQ(lastDetail("onGroupTxFailed", "idle").value("status", 0), -5);
    EXPECT_EQ(logger.count("failed to begin tx - invalid json data"), 1u);
}

TEST_F(GroupTransmitTest, BeginWhileTransmittingReportsMinusFourAsStarted) {
    TxProbe *group = joinedGroup(txGroupJson("g1"));
    // The started event carries status 1 for a fresh transmission.
    ASSERT_TRUE(begin(group, {{"priority", 4}, {"txId", 9}}));
    EXPECT_EQ(lastDetail("onGroupTxStarted", "g1").value("status", 0), 1);
    // The second begin is answered as a start (-4) that the engine does not
    // pass on twice; the running transmission is untouched.
    EXPECT_TRUE(begin(group, {{"priority", 6}}));
    EXPECT_EQ(logger.count("already transmitting"), 1u);
    EXPECT_EQ(subscriber.count("onGroupTxFailed"), 0u);
    EXPECT_EQ(subscriber.count("onGroupTxStarted"), 1u);
    onMain([&] { EXPECT_TRUE(group->transmitting_); });
}

TEST_F(GroupTransmitTest, SubscriptionFailureLeavesTheGroupIdle) {
    TxProbe *group = joinedGroup(txGroupJson("g1"));
    ASSERT_FALSE(makers.microphones.empty());
    // The microphone already exists at this point, so the failure is switched on afterwards and
    // hits the subscription that begin makes.
    onMain([&] { makers.microphones.front()->failSubscribe = true; });
    EXPECT_FALSE(begin(group, nlohmann::json::object()));
    EXPECT_EQ(lastDetail("onGroupTxFailed", "g1").value("status", 0), -8);
    onMain([&] { EXPECT_FALSE(group->transmitting_); });
    // An idle group refuses the frame before it is encoded.
    EXPECT_FALSE(captureFrame(group));
}

// A smoothed transmit needs its timer's thread: when the system gives none,
// the begin fails with its outcome before anything is announced, the
// group's timer use is given back and the microphone let go, and a later
// begin starts the timer afresh.
TEST_F(GroupTransmitTest, ATransmitTimerWithoutAThreadFailsTheBegin) {
    // The 20 ms smoothing is what makes this begin need a timer; with 0 no thread would be asked
    // for.
    TxProbe *group = joinedGroup(txGroupJson("g1"), 20);
    refuseThreadStartsNamedForTesting("HRT");
    const bool refused = begin(group, nlohmann::json::object());
    // Lifted before the first check, so the refusal cannot reach the second begin or a later test.
    refuseThreadStartsNamedForTesting(nullptr);
    EXPECT_FALSE(refused);
    // The same status as a failed microphone subscription, so the log line is needed to tell the
    // two causes apart.
    EXPECT_EQ(lastDetail("onGroupTxFailed", "g1").value("status", 0), -8);
    EXPECT_EQ(logger.count("failed to begin tx - cannot start the transmit timer"), 1u);
    EXPECT_EQ(subscriber.count("onGroupTxStarted"), 0u);
    onMain([&] {
        EXPECT_FALSE(group->transmitting_);
        EXPECT_EQ(group->txTimerUsers_, 0);
        EXPECT_EQ(group->txTimerPeriodNs_, 0u);
    });
    EXPECT_FALSE(captureFrame(group));

    ASSERT_TRUE(begin(group, nlohmann::json::object()));
    // 20 ms in nanoseconds. The earlier failure left the period at 0, so this value comes from the
    // second begin.
    onMain([&] { EXPECT_EQ(group->txTimerPeriodNs_, 20000000u); });
    onMain([&] {
        const std::vector<int16_t> pcm(kFrameSamples, 1);
        const std::vector<uint8_t> encoded(160, 0xff);
        ASSERT_TRUE(group->onAudioCapturePreEncode(pcm.data(), kFrameSamples, 0));
        group->onAudioCaptured(encoded.data(), 160, kFrameSamples, 0);
    });
    EXPECT_EQ(receive(1).size(), 1u) << "the timer of the second begin ticks";
}

TEST_F(GroupTransmitTest, BridgedGroupTransmitsOnlyInMultistreamMode) {
    nlohmann::json multistream = txGroupJson("multi");
    // Both groups go into the same bridge and differ only in this mode, so the -11 below comes
    // from the mode and not from the bridge alone.
    multistream["bridgeTargetOutputDetail"] = {{"mode", 1}};
    TxProbe *raw = joinedGroup(txGroupJson("rawmode"));
    TxProbe *multi = joinedGroup(multistream);
    engine->createBridge(nlohmann::json({{"id", "b1"}, {"groups", {"rawmode", "multi"}}}).dump().c_str());
    // The bridge has to be in place before the begins, otherwise the raw group would still count
    // as unbridged.
    settle();

    EXPECT_FALSE(begin(raw, nlohmann::json::object()));
    EXPECT_EQ(lastDetail("onGroupTxFailed", "rawmode").value("status", 0), -11);
    EXPECT_EQ(logger.count("cannot transmit on a bridged group that is not in multistream mode"), 1u);
    EXPECT_TRUE(begin(multi, nlohmann::json::object()));
    EXPECT_EQ(lastDetail("onGroupTxStarted", "multi").value("status", 0), 1);
}

// ---- talkers and receive priority ----

TEST_F(GroupTransmitTest, OtherTalkersAndReceiveHangDecideTheChannel) {
    // One remote talker against one begin of our own. The talker may send an end packet, then
    // afterMs pass on the manual clock. A null detail means that only the status is compared, not
    // the exact event text.
    struct Case {
        const char *name;
        bool fdx;
        uint8_t talkerPriority;
        bool talkerEnds;
        int64_t afterMs;
        uint8_t ownPriority;
        // 0: the begin succeeds.
        int32_t status;
        const char *detail;
    };
    // The hang time is 750 ms from the talker's end: after 600 ms there are 150 left, after 751 it
    // is over. Equal priority is refused with -7 and lower priority with -6, while a higher own
    // priority gets through even against an active talker. With fdx an equal priority passes at
    // once, but a lower one is still refused 10 ms after the end.
    const Case cases[] = {
        {"active talker at equal priority", false, 3, false, 0, 3, -7, nullptr},
        {"active talker below", false, 2, false, 0, 3, 0, nullptr},
        {"equal priority in hang time", false, 0, true, 600, 0, -7,
         R"({"groupTxDetail":{"id":"g1","localPriority":0,"nonFdxMsHangRemaining":150,"status":-7,"txId":0}})"},
        {"lower priority in hang time", false, 5, true, 600, 2, -6,
         R"({"groupTxDetail":{"id":"g1","localPriority":2,"remotePriority":5,"status":-6,"txId":0}})"},
        {"hang time over", false, 5, true, 751, 2, 0, nullptr},
        {"fdx equal priority", true, 3, true, 10, 3, 0, nullptr},
        {"fdx lower priority", true, 5, true, 10, 2, -6, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json json = txGroupJson("g1");
        json["txAudio"]["fdx"] = c.fdx;
        TxProbe *group = joinedGroup(json);
        ASSERT_NE(group, nullptr);
        subscriber.clear();
        feedTalker(group, 0x1000, 1, c.talkerPriority);
        if (c.talkerEnds) feedTalker(group, 0x1000, 2, c.talkerPriority, kHdrExtFlagEnd);
        clock.advanceMs(c.afterMs);
        const bool began = begin(group, {{"priority", c.ownPriority}});
        EXPECT_EQ(began, c.status == 0);
        if (c.status != 0) {
            EXPECT_EQ(lastDetail("onGroupTxFailed", "g1").value("status", 0), c.status);
            if (c.detail != nullptr) {
                EXPECT_EQ(jsonOf("onGroupTxFailed", "g1").back(), c.detail);
            }
        }
        // The next case creates a group with the same id, so this one has to be gone first.
        dropGroup(group);
    }
}

// ---- the wire ----

TEST_F(GroupTransmitTest, WireCarriesBeginBlobsExtensionCadenceAndTrailersAndTheStreamContinues) {
    // Follows one stream over three transmissions: notification blobs, audio frames and trailers
    // on the first, a continued stream on the second and a new SSRC on the third.
    nlohmann::json json = txGroupJson("g1");
    json["txAudio"]["initialHeaderBurst"] = 5;
    json["txAudio"]["extensionSendInterval"] = 10;
    json["txAudio"]["startTxNotifications"] = 5;
    json["txAudio"]["trailingHeaderBurst"] = 5;
    // Without a reset on begin, the second transmission can go on with the same SSRC.
    json["txAudio"]["resetRtpOnTx"] = false;
    TxProbe *group = joinedGroup(json);
    ASSERT_TRUE(begin(group, {{"alias", "ALICE"}}));

    // The blobs leave with the begin itself, before a frame has been captured.
    const std::vector<Datagram> blobs = receive(5);
    ASSERT_EQ(blobs.size(), 5u);
    uint32_t ssrc = 0;
    onMain([&] { ssrc = group->txRtp_.ssrc; });
    for (const Datagram &blob : blobs) {
        EXPECT_EQ(blob.payloadType, 66);
        EXPECT_EQ(blob.profile, kBlobHeaderExtensionProfile);
        ASSERT_GE(blob.extension.size(), 3u);
        EXPECT_EQ(blob.extension[2], 42);
        ASSERT_EQ(blob.payload.size(), 10u + 24u);
        // The blob's payload opens with ten bytes that hold the stream's SSRC in network order at
        // offsets 4 to 7.
        const std::vector<uint8_t> head = {0x00, 0x01, 0x00, 0x1E, static_cast<uint8_t>(ssrc >> 24),
                                           static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8),
                                           static_cast<uint8_t>(ssrc), 0x00, 0x00};
        EXPECT_EQ(std::vector<uint8_t>(blob.payload.begin(), blob.payload.begin() + 10), head);
        EXPECT_EQ(blob.payload[10], 0x00);
        EXPECT_EQ(blob.payload[11], 0x40);
        // From offset 10 on come 24 bytes laid out like the audio frames' extension: the fourth
        // byte names the fields present and the alias starts after it, at 14.
        EXPECT_EQ(blob.payload[13], kHdrExtFieldAlias);
        EXPECT_EQ(std::string(blob.payload.begin() + 14, blob.payload.begin() + 19), "ALICE");
    }

    constexpr int kFrames = 26;
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(captureFrame(group));
    const std::vector<Datagram> frames = receive(kFrames);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        const int number = i + 1;
        // The initial burst covers frames 1 to 5. After that the extension returns every ten
        // frames counted from the last one that carried it, so at 15 and 25.
        const bool carries = number <= 5 || number == 15 || number == 25;
        SCOPED_TRACE(number);
        EXPECT_EQ(frames[i].ssrc, ssrc);
        EXPECT_EQ(frames[i].payloadType, kUlawPayloadType);
        EXPECT_EQ(frames[i].payload.size(), 160u);
        // The marker belongs to the first audio frame; the blobs sent before it do not use it up.
        EXPECT_EQ(frames[i].marker, i == 0);
        if (i > 0) {
            // The cast keeps the difference at 1 when the sequence wraps from 65535 to 0.
            EXPECT_EQ(static_cast<uint16_t>(frames[i].sequence - frames[i - 1].sequence), 1);
            EXPECT_EQ(frames[i].timestamp - frames[i - 1].timestamp, kFrameSamples);
        }
        EXPECT_EQ(frames[i].profile, carries ? kGroupHeaderExtensionProfile : 0);
        if (carries) {
            EXPECT_EQ(frames[i].extension.size(), 24u);
            EXPECT_EQ(frames[i].extensionFlags(), 0);
        }
    }

    end(group);
    const std::vector<Datagram> trailers = receive(5);
    ASSERT_EQ(trailers.size(), 5u);
    for (size_t i = 0; i < trailers.size(); ++i) {
        EXPECT_EQ(trailers[i].ssrc, ssrc);
        EXPECT_TRUE(trailers[i].payload.empty());
        EXPECT_EQ(trailers[i].profile, kGroupHeaderExtensionProfile);
        EXPECT_EQ(trailers[i].extensionFlags(), kHdrExtFlagEnd);
        // Trailers go on counting after the last frame, so their sequences are +1 to +5, while
        // they share one timestamp, a single frame step past the last audio.
        EXPECT_EQ(trailers[i].sequence, static_cast<uint16_t>(frames.back().sequence + 1 + i));
        EXPECT_EQ(trailers[i].timestamp, frames.back().timestamp + kFrameSamples);
    }
    EXPECT_TRUE(quiet());
    EXPECT_EQ(lastDetail("onGroupTxEnded", "g1").value("status", 0), 2);

    // A begin 2 s later continues the stream past the late-packet ranges.
    clock.advanceMs(2000);
    ASSERT_TRUE(begin(group, {{"alias", "ALICE"}}));
    // Takes the notifications off the socket, so that the next datagram read is the audio frame.
    ASSERT_EQ(receive(5).size(), 5u);
    ASSERT_TRUE(captureFrame(group));
    std::vector<Datagram> next = receive(1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].ssrc, ssrc);
    EXPECT_TRUE(next[0].marker);
    // The silence shows in the timestamp: 2000 ms at 8 ticks each are 16000. The sequence also
    // leaps, by 7 instead of 1.
    EXPECT_EQ(next[0].timestamp, trailers.back().timestamp + 16000);
    EXPECT_EQ(next[0].sequence, static_cast<uint16_t>(trailers.back().sequence + 7));
    end(group);
    ASSERT_EQ(receive(5).size(), 5u);

    // After 30 s of silence the stream is a new one.
    clock.advanceMs(30001);
    // The gap alone forces the new SSRC here, since resets on begin are still off.
    ASSERT_TRUE(begin(group, {{"alias", "ALICE"}}));
    ASSERT_EQ(receive(5).size(), 5u);
    ASSERT_TRUE(captureFrame(group));
    next = receive(1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next[0].ssrc, ssrc);
}

TEST_F(GroupTransmitTest, TrailersAndFlushOfTheSmoothingQueue) {
    struct Case {
        int trailing;
        size_t expectedTrailers;
    };
    // With a burst of 0 the transmission ends without a packet that carries the end flag; the
    // queued frames must go out in both cases.
    for (const Case c : {Case{5, 5}, Case{0, 0}}) {
        SCOPED_TRACE(c.trailing);
        nlohmann::json json = txGroupJson("g1");
        json["txAudio"]["trailingHeaderBurst"] = c.trailing;
        // A long period: the queue still holds the frames at the end.
        TxProbe *group = joinedGroup(json, 1000);
        ASSERT_TRUE(begin(group, nlohmann::json::object()));
        onMain([&] {
            EXPECT_EQ(group->txTimerUsers_, 1);
            // 1000 ms in nanoseconds.
            EXPECT_EQ(group->txTimerPeriodNs_, 1000000000u);
        });
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(captureFrame(group));
        end(group);
        // The end sends what the queue holds without waiting for ticks, first the three frames and
        // then the trailers.
        const std::vector<Datagram> sent = receive(3 + c.expectedTrailers);
        ASSERT_EQ(sent.size(), 3 + c.expectedTrailers);
        for (size_t i = 0; i < sent.size(); ++i) {
            if (i < 3) {
                // Without alias, node id, tag or id the frames carry nothing.
                EXPECT_EQ(sent[i].profile, 0);
                EXPECT_EQ(sent[i].payload.size(), 160u);
            } else {
                // Without an alias the extension shrinks to its four leading bytes, compared with
                // 24 when an alias is present.
                EXPECT_EQ(sent[i].extension.size(), 4u);
                EXPECT_EQ(sent[i].extensionFlags(), kHdrExtFlagEnd);
            }
            if (i > 0) {
                // Holds across the change from frames to trailers too, so a receiver sees no gap
                // there.
                EXPECT_EQ(static_cast<uint16_t>(sent[i].sequence - sent[i - 1].sequence), 1);
            }
        }
        EXPECT_TRUE(quiet());
        onMain([&] {
            EXPECT_TRUE(group->txSmoothingQueue_.empty());
            // The end gives back the one use that the begin took, and the last user stops the
            // timer, which resets the period.
            EXPECT_EQ(group->txTimerUsers_, 0);
            EXPECT_EQ(group->txTimerPeriodNs_, 0u);
        });
        dropGroup(group);
    }
}

TEST_F(GroupTransmitTest, TheTimerSendsOneQueuedPacketPerTick) {
    TxProbe *group = joinedGroup(txGroupJson("g1"), 20);
    ASSERT_TRUE(begin(group, {{"alias", "A"}}));
    onMain([&] {
        const std::vector<int16_t> pcm(kFrameSamples, 1);
        const std::vector<uint8_t> encoded(160, 0xff);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(group->onAudioCapturePreEncode(pcm.data(), kFrameSamples, 0));
            group->onAudioCaptured(encoded.data(), 160, kFrameSamples, 0);
        }
        // Delivered in one burst, held for the timer.
        EXPECT_EQ(group->txSmoothingQueue_.size(), 4u);
    });
    // Four packets need four ticks. Order and completeness are checked here, not the spacing
    // between arrivals.
    const std::vector<Datagram> paced = receive(4);
    ASSERT_EQ(paced.size(), 4u);
    for (size_t i = 1; i < paced.size(); ++i) {
        EXPECT_EQ(static_cast<uint16_t>(paced[i].sequence - paced[i - 1].sequence), 1);
    }
    onMain([&] { EXPECT_TRUE(group->txSmoothingQueue_.empty()); });

    // Leaving stops the timer whatever its users.
    onMain([&] {
        // Adds a second use that nothing gives back, on top of the one held by the running
        // transmission. A plain count down would leave the timer on, but leave must bring it to 0.
        group->startTxTimer();
        // The connection belongs to the fixture, so the group lets go of it before it leaves.
        group->mainConnection_ = nullptr;
        group->txConnection_ = nullptr;
        group->leave(false);
        EXPECT_EQ(group->txTimerUsers_, 0);
        EXPECT_EQ(group->txTimerPeriodNs_, 0u);
    });
}

TEST_F(GroupTransmitTest, ReBeginChangesTheExtensionWithoutEvents) {
    TxProbe *group = joinedGroup(txGroupJson("g1"));
    ASSERT_TRUE(begin(group, nlohmann::json::object()));
    ASSERT_TRUE(captureFrame(group));
    std::vector<Datagram> sent = receive(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].profile, 0);

    // The third argument marks this as a rebegin, which an idle group would refuse with -13.
    ASSERT_TRUE(begin(group, {{"alias", "BOB"}}, true));
    ASSERT_TRUE(captureFrame(group));
    sent = receive(1);
    ASSERT_EQ(sent.size(), 1u);
    // The very next frame carries the new alias, so the change restarts the sending of extensions.
    ASSERT_EQ(sent[0].extension.size(), 24u);
    EXPECT_EQ(std::string(sent[0].extension.begin() + 4, sent[0].extension.begin() + 7), "BOB");
    EXPECT_EQ(subscriber.count("onGroupTxStarted"), 1u);
    EXPECT_TRUE(quiet());
}

TEST_F(GroupTransmitTest, MutedTransmissionEncodesNothing) {
    TxProbe *group = joinedGroup(txGroupJson("g1"));
    // A muted begin still succeeds and the group counts as transmitting, but it turns down the
    // frames.
    ASSERT_TRUE(begin(group, {{"muted", true}}));
    EXPECT_EQ(subscriber.count("onGroupTxMuted"), 1u);
    EXPECT_FALSE(captureFrame(group));
    // A frame from an encoder shared with another target is dropped and
    // holds the stream at its restart values.
    onMain([&] {
        const std::vector<uint8_t> encoded(160, 0xff);
        // Delivered directly, because captureFrame would stop at the group's refusal.
        group->onAudioCaptured(encoded.data(), 160, kFrameSamples, 0);
        EXPECT_EQ(group->txRtp_.sequence, 1);
        EXPECT_EQ(group->txRtp_.timestamp, 1u);
        // The marker is still waiting, so the first frame after an unmute would open the stream
        // with it.
        EXPECT_TRUE(group->txRtp_.markerPending);
    });
    EXPECT_TRUE(quiet());
}

// ---- usurping ----

TEST_F(GroupTransmitTest, HigherPriorityTalkerUsurpsWithBothPriorities) {
    TxProbe *group = joinedGroup(txGroupJson("g1"));
    ASSERT_TRUE(begin(group, {{"priority", 1}, {"txId", 4242}}));
    // Priority 5 beats our 1 while we transmit. The group ends its own transmission, and the ended
    // event below comes without a call to endTx from the test.
    feedTalker(group, 0x2000, 1, 5);
    EXPECT_EQ(jsonOf("onGroupTxUsurpedByPriority", "g1"),
              std::vector<std::string>{
                  R"({"groupTxDetail":{"id":"g1","localPriority":1,"remotePriority":5,"status":-6,"txId":4242}})"});
    EXPECT_EQ(lastDetail("onGroupTxEnded", "g1").value("status", 0), 2);
    onMain([&] { EXPECT_FALSE(group->transmitting_); });
}

TEST_F(GroupTransmitTest, TieBreakLoserStartsANewStreamNextTime) {
    nlohmann::json json = txGroupJson("g1");
    json["txAudio"]["resetRtpOnTx"] = false;
    TxProbe *group = joinedGroup(json);
    // With the top bit set the id must stay unsigned: the event text below shows 2147483649, not a
    // negative number.
    ASSERT_TRUE(begin(group, {{"txId", 0x80000001u}}));
    uint32_t ssrc = 0;
    onMain([&] { ssrc = group->txRtp_.ssrc; });
    // The SSRC is not fixed by the test. This check and the one against 0xFFFFFFFF make sure that
    // talker 1 really has the smaller value and the other talker the larger one.
    ASSERT_GT(ssrc, 1u);

    // A smaller SSRC x 2^32 + sequence loses the tie: we keep the channel.
    feedTalker(group, 1, 0, 0);
    EXPECT_EQ(subscriber.count("onGroupTxUsurpedByPriority"), 0u);
    ASSERT_LT(ssrc, 0xFFFFFFFFu);
    // Priorities are equal at 0, so the larger SSRC x 2^32 + sequence takes the channel, and our
    // side has to give way.
    feedTalker(group, 0xFFFFFFFF, 100, 0);
    EXPECT_EQ(jsonOf("onGroupTxUsurpedByPriority", "g1"),
              std::vector<std::string>{
                  R"({"groupTxDetail":{"id":"g1","localPriority":0,"remotePriority":0,"status":-6,"txId":2147483649}})"});
    EXPECT_EQ(lastDetail("onGroupTxEnded", "g1").value("status", 0), 2);

    // Both talkers end and the hang time passes; the next begin is a new
    // stream although resets on begin are off.
    feedTalker(group, 1, 1, 0, kHdrExtFlagEnd);
    feedTalker(group, 0xFFFFFFFF, 101, 0, kHdrExtFlagEnd);
    clock.advanceMs(1000);
    ASSERT_TRUE(begin(group, nlohmann::json::object()));
    onMain([&] { EXPECT_NE(group->txRtp_.ssrc, ssrc); });
}

// ---- maximum transmit time ----

TEST_F(GroupTransmitTest, EngineLimitComesBeforeTheGroupsOwn) {
    nlohmann::json json = txGroupJson("g1");
    // Longer than the engine's 30 seconds, so the refusal at 30000 ms can only come from the
    // engine's limit.
    json["txAudio"]["maxTxSecs"] = 60;
    TxProbe *group = joinedGroup(json);
    ASSERT_TRUE(begin(group, nlohmann::json::object()));
    clock.advanceMs(29999);
    EXPECT_TRUE(captureFrame(group));
    // The limit is reached at exactly 30000 ms: the frame at 29999 ms still passes.
    clock.advanceMs(1);
    EXPECT_FALSE(captureFrame(group));
    settle();
    EXPECT_EQ(subscriber.count("onGroupMaxTxTimeExceeded"), 1u);
}

class GroupTransmitOwnLimitTest : public GroupTransmitTest {
protected:
    void beforeStart() override {
        // Set before the base method copies it into the policy. With 0 the engine sets no limit of
        // its own, and the group's setting decides.
        engineMaxTxSecs = 0;
        GroupTransmitTest::beforeStart();
    }
};

TEST_F(GroupTransmitOwnLimitTest, WithoutEngineLimitTheGroupsLimitEndsTheTransmissionOnce) {
    nlohmann::json json = txGroupJson("g1");
    json["txAudio"]["maxTxSecs"] = 2;
    TxProbe *group = joinedGroup(json);
    ASSERT_TRUE(begin(group, nlohmann::json::object()));
    clock.advanceMs(1999);
    EXPECT_TRUE(captureFrame(group));
    clock.advanceMs(1);
    EXPECT_FALSE(captureFrame(group));
    // The transmission has already ended, so this frame is refused as on an idle group and must
    // not bring a second event or log line.
    EXPECT_FALSE(captureFrame(group));
    settle();
    EXPECT_EQ(subscriber.count("onGroupMaxTxTimeExceeded"), 1u);
    EXPECT_EQ(logger.count("onAudioCapturePreEncode: maximum allowed transmit time reached"), 1u);
    ASSERT_EQ(subscriber.count("onGroupTxEnded"), 1u);
    EXPECT_EQ(lastDetail("onGroupTxEnded", "g1").value("status", 0), 2);
    onMain([&] { EXPECT_FALSE(group->transmitting_); });
}

// ---- arithmetic ----

TEST(RtpTimestampIncrement, FollowsMultiplierChannelsAndRate) {
    struct Case {
        uint32_t samples;
        uint32_t multiplier;
        int32_t channels;
        int32_t rate;
        uint32_t increment;
    };
    // With multiplier 8 the sample count is returned unchanged, even for two channels at 16000 Hz.
    // In the other rows it is samples x multiplier x 1000 / (channels x rate): 1920 x 48 x 1000 /
    // (2 x 16000) = 2880, and 7 x 16 x 1000 / 8000 = 14.
    const Case cases[] = {
        {480, 8, 1, 8000, 480},   {487, 8, 2, 16000, 487},   {1920, 16, 2, 16000, 960},
        {960, 16, 1, 16000, 960}, {1920, 48, 2, 16000, 2880}, {7, 16, 1, 8000, 14},
        // MELPe: one 2400 bit/s rate-frame, two 1200 bit/s ones; the
        // multiplication comes before the division.
        {180, 8, 1, 8000, 180},   {1080, 8, 2, 16000, 1080}, {90, 48, 1, 8000, 540},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TxProbe::rtpTimestampIncrement(c.samples, c.multiplier, c.channels, c.rate), c.increment)
            << c.samples << " " << c.multiplier << " " << c.channels << " " << c.rate;
    }
}

} // namespace
