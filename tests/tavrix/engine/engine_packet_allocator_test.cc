/*
 * Checks the Engine's packet pools, its per-thread decode scratch area and the admission check for
 * inbound RTP processors. Packets come from allocatePacket and go back through their pooled
 * object's release(), which frees a place under the pool's active limit. Admission compares
 * numbers that belong to the process and not to one Engine, so the fixture saves them before the
 * Engine is built and restores them after it is gone. The last test reaches the same limits
 * through a policy and a started Engine.
 */
#include <cstdint>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "media/blob_packet.h"
#include "support/test_certificates.h"
#include "support/test_engine_policy.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/engine/engine.h"
#include "tavrix/group/engine_process_values.h"

namespace {

// The process-wide admission values, put back after each test.
class SavedProcessValues {
public:
    SavedProcessValues()
        : maximum_(values().maxActiveRtpProcessors.load()), active_(values().activeRtpProcessors.load()),
          allowed_(values().rtpProcessorAllocationsAllowed.load()),
          denied_(values().rtpProcessorAllocationsDenied.load()) {}
    // Restoring in a destructor also covers a test that leaves early through a failed ASSERT.
    ~SavedProcessValues() {
        values().maxActiveRtpProcessors = maximum_;
        values().activeRtpProcessors = active_;
        values().rtpProcessorAllocationsAllowed = allowed_;
        values().rtpProcessorAllocationsDenied = denied_;
    }
    static EngineProcessValues &values() { return engineProcessValues(); }

private:
    uint32_t maximum_;
    uint32_t active_;
    uint64_t allowed_;
    uint64_t denied_;
};

class EnginePacketAllocatorTest : public ::testing::Test {
protected:
    // The engine is initialized but not started; the policy test calls start() itself.
    void SetUp() override { ASSERT_TRUE(engine->performInitialization()); }
    void TearDown() override { engine->performCleanup(); }

    // Declared before engine and so destroyed after it, which lets the restore overwrite anything
    // the engine's own teardown did to these values.
    SavedProcessValues saved;
    std::unique_ptr<Engine> engine = std::make_unique<Engine>();
};

TEST_F(EnginePacketAllocatorTest, HandsOutPacketsByKindAndNothingForOtherKinds) {
    IPooledPacket *rtp = engine->allocatePacket(IPooledPacket::kRtp);
    IPooledPacket *blob = engine->allocatePacket(IPooledPacket::kBlob);
    ASSERT_NE(dynamic_cast<RtpPacket *>(rtp), nullptr);
    ASSERT_NE(dynamic_cast<BlobPacket *>(blob), nullptr);
    // A packet is bound to the scratch area of the thread that allocated it.
    EXPECT_EQ(static_cast<RtpPacket *>(rtp)->decodeScratch(), Engine::decodeScratchForThisThread());
    for (int32_t kind : {2, -1, 1000}) EXPECT_EQ(engine->allocatePacket(kind), nullptr) << kind;
    rtp->pooledObject()->release();
    blob->pooledObject()->release();
}

// With a limit of 1 the first packet is given, the second is refused, and a release makes room for
// the next.
TEST_F(EnginePacketAllocatorTest, APoolAtItsActiveLimitGivesNothingUntilAPacketReturns) {
    engine->rtpPacketPool().setMaxActiveObjects(1);
    engine->blobPacketPool().setMaxActiveObjects(1);
    for (int32_t kind : {IPooledPacket::kRtp, IPooledPacket::kBlob}) {
        IPooledPacket *held = engine->allocatePacket(kind);
        ASSERT_NE(held, nullptr) << kind;
        EXPECT_EQ(engine->allocatePacket(kind), nullptr) << kind;
        held->pooledObject()->release();
        IPooledPacket *again = engine->allocatePacket(kind);
        ASSERT_NE(again, nullptr) << kind;
        again->pooledObject()->release();
    }
}

TEST_F(EnginePacketAllocatorTest, EachThreadDecodesIntoAScratchAreaOfItsOwn) {
    int16_t *mine = Engine::decodeScratchForThisThread();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(Engine::decodeScratchForThisThread(), mine);
    // The whole area is usable.
    mine[0] = 1;
    mine[RtpPacket::kDecodeScratchSamples - 1] = 2;

    int16_t *other = nullptr;
    int16_t *otherPacketScratch = nullptr;
    std::thread thread([&] {
        other = Engine::decodeScratchForThisThread();
        // The same index as above, so a shared area would overwrite the 2 with 3.
        other[RtpPacket::kDecodeScratchSamples - 1] = 3;
        IPooledPacket *packet = engine->allocatePacket(IPooledPacket::kRtp);
        // A null packet leaves otherPacketScratch null, and the comparison after the join then
        // fails.
        if (packet != nullptr) {
            otherPacketScratch = static_cast<RtpPacket *>(packet)->decodeScratch();
            packet->pooledObject()->release();
        }
    });
    // The join makes the variables written by the thread readable here. Afterwards other is
    // compared as an address and not dereferenced, since its thread has ended.
    thread.join();
    EXPECT_NE(other, mine);
    EXPECT_EQ(otherPacketScratch, other);
    EXPECT_EQ(mine[RtpPacket::kDecodeScratchSamples - 1], 2);
}

// A maximum of 0 means no limit, so 100000 active processors still admit another. Otherwise the
// active count must be below the maximum: 1 of 2 is admitted, 2 of 2 and 3 of 2 are not.
TEST_F(EnginePacketAllocatorTest, AdmissionHoldsTheActiveCountBelowTheMaximum) {
    struct Case {
        uint32_t maximum;
        uint32_t active;
        bool admitted;
    };
    for (const Case &c : {Case{0, 0, true}, Case{0, 100000, true}, Case{2, 0, true}, Case{2, 1, true},
                          Case{2, 2, false}, Case{2, 3, false}, Case{1, 0, true}}) {
        SavedProcessValues::values().maxActiveRtpProcessors = c.maximum;
        SavedProcessValues::values().activeRtpProcessors = c.active;
        EXPECT_EQ(engine->canCreateRtpProcessor(), c.admitted) << c.maximum << " " << c.active;
    }
}

TEST_F(EnginePacketAllocatorTest, TwoProcessorsAliveAtAMaximumOfTwoAreRefusedUntilOneEnds) {
    EngineProcessValues &values = SavedProcessValues::values();
    values.maxActiveRtpProcessors = 2;
    values.activeRtpProcessors = 0;
    values.rtpProcessorAllocationsAllowed = 0;
    values.rtpProcessorAllocationsDenied = 0;
    // What a group does before each inbound processor: ask, count, build.
    auto tryCreate = [&] {
        // The check changes no count by itself; the caller records the outcome and raises the
        // active count.
        if (!engine->canCreateRtpProcessor()) {
            engine->countRtpProcessorDenied();
            return false;
        }
        engine->countRtpProcessorAllowed();
        values.activeRtpProcessors.fetch_add(1);
        return true;
    };
    EXPECT_TRUE(tryCreate());
    EXPECT_TRUE(tryCreate());
    EXPECT_FALSE(tryCreate());
    // Stands for one processor ending: the count falls from 2 to 1, which is below the maximum
    // again. That makes three allowed attempts and one denied.
    values.activeRtpProcessors.fetch_sub(1);
    EXPECT_TRUE(tryCreate());
    EXPECT_EQ(values.rtpProcessorAllocationsAllowed.load(), 3u);
    EXPECT_EQ(values.rtpProcessorAllocationsDenied.load(), 1u);
}

TEST_F(EnginePacketAllocatorTest, AStartedEngineTakesItsLimitsFromThePolicy) {
    ScopedTempDir dir;
    TestEnginePolicy policy;
    policy.useDirectoryWithManualHousekeeping(dir.path());
    // Two separate limits: this one feeds the admission check, the next one caps the RTP packet
    // pool.
    policy.json["internals"]["tuning"]["maxActiveRtpProcessors"] = 2;
    policy.json["internals"]["tuning"]["maxActiveRtpObjects"] = 1;
    engine->setUserIdentity(policy.identityText().c_str());
    ASSERT_TRUE(engine->setPolicy(policy.text().c_str()));
    ASSERT_TRUE(engine->start());

    EngineProcessValues &values = SavedProcessValues::values();
    EXPECT_EQ(values.maxActiveRtpProcessors.load(), 2u);
    // The active count is set by hand, so no real processor is needed to reach the limit.
    values.activeRtpProcessors = 2;
    EXPECT_FALSE(engine->canCreateRtpProcessor());
    values.activeRtpProcessors = 1;
    EXPECT_TRUE(engine->canCreateRtpProcessor());

    IPooledPacket *held = engine->allocatePacket(IPooledPacket::kRtp);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(engine->allocatePacket(IPooledPacket::kRtp), nullptr);
    held->pooledObject()->release();
    // Stopped here because dir is a local and is destroyed before TearDown runs.
    engine->stop();
}

}  // namespace
