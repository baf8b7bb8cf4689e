// When one of the engine's pools runs dry, every group fails at once: each
// path that finds no packet or buffer writes one line per window for the
// whole process (not one per group or per attempt), naming the setting that
// raises the pool's cap.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/repeated_line_throttle.h"
#include "media/buffer_pool.h"
#include "media/i_pooled_object.h"
#include "media/i_pooled_packet.h"
#include "media/referenced_buffer.h"
#include "support/group_receive_fixture.h"

namespace {

// Bounds each drain to at most 16 objects, yet leaves room for the three groups to join and hear a
// talker before a pool is emptied.
constexpr uint32_t kSmallCap = 16;
constexpr int kGroups = 3;
constexpr int kAttemptsPerGroup = 10;

enum class Pool { rtpPackets, blobPackets, inboundBuffers, audioBuffers };

class GroupPoolShortageTest : public GroupReceiveFixture {
protected:
    // All three caps get the same value, so drain can check whichever pool it emptied against
    // kSmallCap. Both buffer pools answer to maxActiveBufferObjects, as the setting expected in
    // the table's buffer cases shows.
    void beforeStart() override {
        nlohmann::json &tuning = policy.json["internals"]["tuning"];
        tuning["maxActiveRtpObjects"] = kSmallCap;
        tuning["maxActiveBlobObjects"] = kSmallCap;
        tuning["maxActiveBufferObjects"] = kSmallCap;
    }

    // Takes everything the pool would still hand out; give it back with
    // refill.
    void drain(Pool pool) {
        // The pools are used on the engine's main queue, as the groups use them. The vectors
        // filled there are read as soon as onMain returns, so drain relies on it waiting for the
        // task.
        onMain([&] {
            // Ends only when the pool returns null, so a pool without a cap would keep this loop
            // going.
            for (;;) {
                if (pool == Pool::rtpPackets || pool == Pool::blobPackets) {
                    IPooledPacket *packet =
                        engine->allocatePacket(pool == Pool::rtpPackets ? IPooledPacket::kRtp : IPooledPacket::kBlob);
                    if (packet == nullptr) break;
                    packets_.push_back(packet);
                } else {
                    BufferPool &buffers = pool == Pool::inboundBuffers ? engine->inboundPacketBufferPool()
                                                                      : engine->inputAudioBufferPool();
                    // No source bytes are given: the buffer is held only to use up the pool, and
                    // its contents are never read.
                    ReferencedBuffer *buffer = buffers.acquire(nullptr, 4);
                    if (buffer == nullptr) break;
                    buffers_.push_back(buffer);
                }
            }
        });
        // At most, not exactly, the cap: the engine or the groups may hold objects of their own.
        // More than 16 would mean that the cap did not take effect or that an earlier drain was
        // not refilled. A failure here returns from drain only; the test goes on.
        ASSERT_LE(packets_.size() + buffers_.size(), kSmallCap);
    }
    // Releases each object once and forgets it, so a second call has nothing to release twice. It
    // must run between two drains, or the next one would count the old objects too.
    void refill() {
        onMain([&] {
            for (IPooledPacket *packet : packets_) packet->pooledObject()->release();
            for (ReferencedBuffer *buffer : buffers_) buffer->release();
        });
        packets_.clear();
        buffers_.clear();
    }

    std::vector<IPooledPacket *> packets_;
    std::vector<ReferencedBuffer *> buffers_;
};

// One code path that needs an object from a pool. An empty attempt stands for the receive path,
// where the test feeds a datagram instead of calling the group directly.
struct ShortageCase {
    const char *name;
    Pool pool;
    // What the group tries, on engineMainQ; attempt counts from 0.
    std::function<void(ReceiveProbe *, int attempt)> attempt;
    // The line's own text, then the setting it must name.
    const char *line;
    const char *setting;
};

// Three groups fail ten times each, 30 failures per case. A throttle kept per group would leave
// three lines and no throttle 30, so exactly one line proves that the window is shared by the
// process.
TEST_F(GroupPoolShortageTest, EachDryPoolPathWritesOneLineForTheProcessNamingItsSetting) {
    std::vector<ReceiveProbe *> groups;
    for (int i = 0; i < kGroups; ++i) {
        groups.push_back(joinedGroup(audioGroupJson("g" + std::to_string(i))));
        ASSERT_NE(groups.back(), nullptr);
    }
    // The lambdas in the table capture these by reference, so they must outlive the loop over the
    // cases. The payload's size is what the received datagram case expects in its line: 160 bytes.
    const std::vector<uint8_t> payload = ulawFrame();
    const std::vector<int16_t> samples(160, 100);
    const std::vector<uint8_t> extension = talkerExtension("alias", 1);

    const std::vector<ShortageCase> cases = {
        {"inbound RTP packet", Pool::rtpPackets, {}, "} cannot allocate RTP packet - ",
         "\"internals\".\"tuning\".\"maxActiveRtpObjects\""},
        {"outbound RTP packet", Pool::rtpPackets,
         [&](ReceiveProbe *group, int) {
             // payload is const and serves all cases, so each attempt hands over a copy of its
             // own.
             std::vector<uint8_t> bytes = payload;
             group->sendRtp(bytes.data(), bytes.size(), R"({"pt":0})", false);
         },
         "cannot allocate outbound rtp packet - ", "\"internals\".\"tuning\".\"maxActiveRtpObjects\""},
        {"outbound raw packet", Pool::blobPackets,
         [&](ReceiveProbe *group, int) {
             std::vector<uint8_t> bytes = payload;
             group->sendRaw(bytes.data(), bytes.size(), "", false, true);
         },
         "cannot allocate outbound packet - ", "\"internals\".\"tuning\".\"maxActiveBlobObjects\""},
        {"received datagram", Pool::inboundBuffers,
         [&](ReceiveProbe *group, int) {
             // Null is the expected answer, so there is no buffer to release.
             EXPECT_EQ(group->onPacketReceiverAllocateReferencedBuffer(Group::kMainConnectionTag, payload.data(),
                                                                       payload.size()),
                       nullptr);
         },
         "no buffer for a received packet of 160 bytes - dropped - ",
         "\"internals\".\"tuning\".\"maxActiveBufferObjects\""},
        {"talker's header extension", Pool::inboundBuffers,
         [&](ReceiveProbe *group, int) {
             // Finds the processor of talker 1, made by the frame fed to each group before the
             // first drain. With the pool already dry, this case could not count on making one.
             InboundRtpProcessor *processor = group->findInboundProcessor(1, false);
             ASSERT_NE(processor, nullptr);
             group->onRtpHeaderExtensionReceived(processor, extension.data(), extension.size());
         },
         "onRtpHeaderExtensionReceived cannot allocate buffer - ",
         "\"internals\".\"tuning\".\"maxActiveBufferObjects\""},
        {"polled audio", Pool::audioBuffers,
         [&](ReceiveProbe *group, int) {
             InboundRtpProcessor *processor = group->findInboundProcessor(1, false);
             ASSERT_NE(processor, nullptr);
             group->onAudioPolled(processor, samples.data(), samples.size(), 0);
         },
         "onAudioPolled cannot allocate audio buffer - ", "\"internals\".\"tuning\".\"maxActiveBufferObjects\""},
    };
    // Each group has talker 1 before any pool runs dry.
    for (ReceiveProbe *group : groups) feed(group, rtp(1, 1, 160, 0, payload));

    for (const ShortageCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Log and throttle are both reset before the drain: a window still open from earlier could
        // hold back the line this case waits for, and old lines would spoil the count.
        logger.clear();
        processLineThrottle().clear();
        drain(c.pool);
        // The groups take turns within each attempt, so the second and third group already fail
        // while the first group's line is fresh. On the receive path the sequence numbers run from
        // 2 to 11, after the 1 of the opening frame.
        for (int attempt = 0; attempt < kAttemptsPerGroup; ++attempt) {
            for (ReceiveProbe *group : groups) {
                if (c.attempt) {
                    onMain([&] { c.attempt(group, attempt); });
                } else {
                    // Through the receive path: a new frame of talker 1.
                    feed(group, rtp(1, static_cast<uint16_t>(2 + attempt), 160u * (1 + attempt), 0, payload));
                }
            }
        }
        // Refilled before the checks, since a failed ASSERT leaves the test at once and would
        // otherwise skip the release.
        refill();
        const std::vector<RecordingLogger::Line> lines = logger.linesContaining(c.line);
        // Must be an ASSERT: the next check reads lines[0].
        ASSERT_EQ(lines.size(), 1u) << kGroups * kAttemptsPerGroup << " failures in " << kGroups
                                    << " groups within one window";
        EXPECT_NE(lines[0].text.find(c.setting), std::string::npos) << lines[0].text;
    }
}

} // namespace
