/*
 * Checks the rules of the object pools: what they count, when they refuse, what they keep and what
 * state a reused object comes back in. Rules common to buffers and packets are written once as
 * typed tests and run through a small harness for each pool kind. Objects go back through their
 * own release(), which finds the owning pool, and the results are read from a PoolStats snapshot.
 * The later tests cover what differs by type: packet storage, blob contents, reference counts and
 * the assign() cases. Reuse is proved by comparing pointers, so a test must not touch an object
 * between giving it back and acquiring it again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "media/blob_packet.h"
#include "media/buffer_pool.h"
#include "media/referenced_buffer.h"
#include "media/threadsafe_object_pool.h"
#include "support/local_packet_allocator.h"
#include "tavrix/codecs/rtp_packet.h"

namespace {

const uint8_t kBytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Reads through the base interface, so one helper serves both pool kinds. The result is a copy,
// and a test has to call this again after further pool activity.
PoolStats statsOf(const IPoolBase &pool) {
    PoolStats stats;
    pool.getStats(stats);
    return stats;
}

// Both pool kinds behind one face so the shared rules run against each.
struct BufferPoolHarness {
    // Takes the buffer already filled from the pool and gives it back by dropping the one
    // reference the acquisition handed out.
    BufferPool pool;
    void *acquire() { return pool.acquire(kBytes, sizeof(kBytes)); }
    void giveBack(void *object) { static_cast<ReferencedBuffer *>(object)->release(); }
};

// Packets come out of their pool empty, so the harness loads the bytes itself to match the buffer
// harness. A refused acquisition is passed on as null without touching the packet.
struct PacketPoolHarness {
    ThreadsafeObjectPool<RtpPacket> pool;
    void *acquire() {
        RtpPacket *packet = pool.acquireTyped();
        if (packet != nullptr) {
            packet->load(kBytes, sizeof(kBytes));
        }
        return packet;
    }
    void giveBack(void *object) { static_cast<RtpPacket *>(object)->release(); }
};

// The test framework builds a new fixture for each test, so the counters start from zero and
// limits set in one test do not reach another.
template <typename Harness>
class PoolRulesTest : public ::testing::Test {
protected:
    Harness harness;
};

using PoolKinds = ::testing::Types<BufferPoolHarness, PacketPoolHarness>;
// Each typed test below runs once per harness. Members are reached through this-> because the base
// class depends on the template parameter.
TYPED_TEST_SUITE(PoolRulesTest, PoolKinds);

// With no allocations the percentages have a zero denominator, and they must come out as 0 rather
// than as a NaN.
TYPED_TEST(PoolRulesTest, FreshPoolReportsZeroes) {
    EXPECT_EQ(this->harness.pool.statsText(),
              "ALC:0, RLS:0, DEN:0 (0.00%), MPL:0, PLD:0, ACT:0, MAC:0, HIT:0 (0.00%), MIS:0 (0.00%), PB:0");
    PoolStats stats = statsOf(this->harness.pool);
    EXPECT_EQ(stats.hitPercentage, 0.0f);
    EXPECT_EQ(stats.missPercentage, 0.0f);
    EXPECT_EQ(stats.denialPercentage, 0.0f);
}

TYPED_TEST(PoolRulesTest, ActiveLimitRefusesAndCountsUntilReturn) {
    auto &pool = this->harness.pool;
    pool.setMaxActiveObjects(1);
    void *first = this->harness.acquire();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(this->harness.acquire(), nullptr);
    PoolStats stats = statsOf(pool);
    EXPECT_EQ(stats.allocationDenials, 1u);
    EXPECT_EQ(stats.allocations, 1u);
    EXPECT_EQ(stats.activeObjects, 1u);
    // The share is denials over successful allocations: one denial against one allocation gives
    // 100%.
    EXPECT_FLOAT_EQ(stats.denialPercentage, 100.0f);
    EXPECT_NE(pool.statsText().find("DEN:1 (100.00%)"), std::string::npos);

    this->harness.giveBack(first);
    void *again = this->harness.acquire();
    // Giving the object back makes room under the limit of one, and the next acquisition reuses
    // the idle object instead of building another.
    EXPECT_EQ(again, first);
    this->harness.giveBack(again);
}

TYPED_TEST(PoolRulesTest, DenialsAreNotAllocationsSoTheirShareCanExceedAHundred) {
    auto &pool = this->harness.pool;
    pool.setMaxActiveObjects(1);
    void *held = this->harness.acquire();
    EXPECT_EQ(this->harness.acquire(), nullptr);
    EXPECT_EQ(this->harness.acquire(), nullptr);
    // Two denials against one allocation give 200%, because refused requests are not added to the
    // denominator.
    EXPECT_FLOAT_EQ(statsOf(pool).denialPercentage, 200.0f);
    this->harness.giveBack(held);
}

TYPED_TEST(PoolRulesTest, UnlimitedPoolKeepsEverythingAndReusesLastInFirstOut) {
    auto &pool = this->harness.pool;
    void *a = this->harness.acquire();
    void *b = this->harness.acquire();
    ASSERT_NE(a, b);
    this->harness.giveBack(a);
    this->harness.giveBack(b);
    PoolStats stats = statsOf(pool);
    EXPECT_EQ(stats.pooledObjects, 2u);
    EXPECT_GT(stats.pooledBytes, 0u);
    EXPECT_EQ(stats.releases, 2u);
    EXPECT_EQ(stats.activeObjects, 0u);

    // The object returned last comes out first: b went in after a, so b is on top.
    EXPECT_EQ(this->harness.acquire(), b);
    EXPECT_EQ(this->harness.acquire(), a);
    stats = statsOf(pool);
    EXPECT_EQ(stats.cacheHits, 2u);
    EXPECT_EQ(stats.cacheMisses, 2u);
    EXPECT_EQ(stats.pooledObjects, 0u);
    EXPECT_EQ(stats.pooledBytes, 0u);
    // Two of the four acquisitions built an object and two reused one, hence 50%.
    EXPECT_FLOAT_EQ(stats.hitPercentage, 50.0f);
    this->harness.giveBack(a);
    this->harness.giveBack(b);
}

TYPED_TEST(PoolRulesTest, ObjectOverTheByteLimitIsDeletedEvenFromAnEmptyPool) {
    auto &pool = this->harness.pool;
    // No object fits in one byte, since the object itself counts towards its pooled size. Even the
    // first return therefore exceeds the limit.
    pool.setMaxPooledBytes(1);
    // The count limit is not consulted while a byte limit is set.
    pool.setMaxPooledObjects(100);
    void *object = this->harness.acquire();
    this->harness.giveBack(object);
    PoolStats stats = statsOf(pool);
    EXPECT_EQ(stats.releases, 1u);
    EXPECT_EQ(stats.pooledObjects, 0u);
    EXPECT_EQ(stats.pooledBytes, 0u);
}

TYPED_TEST(PoolRulesTest, CountLimitAppliesWithoutAByteLimit) {
    auto &pool = this->harness.pool;
    pool.setMaxPooledObjects(1);
    void *a = this->harness.acquire();
    void *b = this->harness.acquire();
    this->harness.giveBack(a);
    this->harness.giveBack(b);
    PoolStats stats = statsOf(pool);
    EXPECT_EQ(stats.pooledObjects, 1u);
    EXPECT_EQ(stats.releases, 2u);
    // The return of a filled the single place and b was dropped on its return, so a is the one
    // handed out. The pointer b must not be used after that.
    EXPECT_EQ(this->harness.acquire(), a);
    this->harness.giveBack(a);
}

// Four threads make 2000 rounds each, so exactly 8000 allocations and 8000 releases must be
// counted. A lost update in any counter would break one of the sums.
TYPED_TEST(PoolRulesTest, ConcurrentAcquireAndReleaseKeepTheCountsExact) {
    auto &pool = this->harness.pool;
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < kRounds; ++i) {
                void *object = this->harness.acquire();
                // Inside the lambda a failed ASSERT leaves just that thread's function, so the
                // joins below still run.
                ASSERT_NE(object, nullptr);
                this->harness.giveBack(object);
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    PoolStats stats = statsOf(pool);
    EXPECT_EQ(stats.allocations, static_cast<uint64_t>(kThreads * kRounds));
    EXPECT_EQ(stats.releases, stats.allocations);
    EXPECT_EQ(stats.cacheHits + stats.cacheMisses, stats.allocations);
    // A thread holds one object at a time, so at most four are out at once and a fifth is not
    // needed.
    EXPECT_LE(stats.cacheMisses, static_cast<uint64_t>(kThreads));
    // With no limits set nothing is deleted on return, so the objects built are the objects now
    // idle.
    EXPECT_EQ(stats.pooledObjects, stats.cacheMisses);
}

TEST(ObjectPoolTest, ClearDropsIdleObjectsAndKeepsTheCounters) {
    ThreadsafeObjectPool<BlobPacket> pool;
    pool.setMaxActiveObjects(2);
    IPooledObject *a = pool.acquire();
    IPooledObject *b = pool.acquire();
    // Both places under the limit are taken, which gives the single denial that clear() has to
    // leave in the counters.
    EXPECT_EQ(pool.acquire(), nullptr);
    a->release();
    b->release();
    pool.clear();
    PoolStats stats = statsOf(pool);
    EXPECT_EQ(stats.pooledObjects, 0u);
    EXPECT_EQ(stats.pooledBytes, 0u);
    EXPECT_EQ(stats.allocations, 2u);
    EXPECT_EQ(stats.releases, 2u);
    EXPECT_EQ(stats.cacheMisses, 2u);
    EXPECT_EQ(stats.allocationDenials, 1u);
    // Releasing nothing is ignored.
    pool.release(nullptr);
    EXPECT_EQ(statsOf(pool).releases, 2u);
}

TEST(ObjectPoolTest, PooledBytesFollowThePacketsStorage) {
    ThreadsafeObjectPool<RtpPacket> pool;
    RtpPacket *packet = pool.acquireTyped();
    std::vector<uint8_t> datagram(500, 0x80);
    ASSERT_TRUE(packet->load(datagram.data(), datagram.size()));
    std::vector<int16_t> audio(160, 7);
    packet->setDecodedAudio(audio.data(), audio.size());
    uint64_t size = packet->pooledSize();
    // The size counts storage capacity rather than used length: the datagram bytes, two bytes for
    // each decoded sample, and the packet object. Counting length would miss memory that an idle
    // packet still occupies.
    EXPECT_EQ(size, packet->bytes().capacity() + 2 * packet->decodedAudio().capacity() + sizeof(RtpPacket));
    packet->release();
    EXPECT_EQ(statsOf(pool).pooledBytes, size);

    // Handed out again reset, storage kept.
    RtpPacket *again = pool.acquireTyped();
    // The identity check comes first, because the length and capacity checks below say something
    // about reuse only if this is the same packet.
    ASSERT_EQ(again, packet);
    EXPECT_EQ(again->length(), 0u);
    EXPECT_EQ(again->decodedSampleCount(), 0u);
    EXPECT_EQ(again->remainingSamples(), 0u);
    EXPECT_EQ(again->decodedAudio().length(), 0u);
    EXPECT_GE(again->bytes().capacity(), 500u);
    again->release();
}

TEST(ObjectPoolTest, PacketWithoutAPoolIsDestroyedByItsRelease) {
    // ASan reports a leak if release() did not delete it.
    auto *packet = new RtpPacket();
    packet->release();
    auto *blob = new BlobPacket();
    blob->release();
}

TEST(BlobPacketTest, ReturnedPacketKeepsItsBytesUntilTheNextSetBytes) {
    ThreadsafeObjectPool<BlobPacket> pool;
    BlobPacket *packet = pool.acquireTyped();
    packet->setBytes(reinterpret_cast<const uint8_t *>("275RR"), 5);
    EXPECT_EQ(packet->pooledSize(), packet->bytes().capacity() + sizeof(BlobPacket));
    packet->release();
    BlobPacket *again = pool.acquireTyped();
    // Blob packets are not cleared on their way through the pool, so a new holder sees the old
    // five bytes and has to call setBytes() before relying on the contents.
    ASSERT_EQ(again, packet);
    ASSERT_EQ(again->length(), 5u);
    EXPECT_EQ(memcmp(again->data(), "275RR", 5), 0);
    // A null source with length zero frees the storage, so the capacity drops to 0 and not just
    // the length.
    again->setBytes(nullptr, 0);
    EXPECT_EQ(again->length(), 0u);
    EXPECT_EQ(again->bytes().capacity(), 0u);
    again->release();
}

TEST(LocalPacketAllocatorTest, HandsOutByKindWithTheScratchAreaAttached) {
    LocalPacketAllocator allocator;
    RtpPacket *rtp = allocator.allocateRtp();
    ASSERT_NE(rtp, nullptr);
    EXPECT_NE(rtp->decodeScratch(), nullptr);
    BlobPacket *blob = allocator.allocateBlob();
    ASSERT_NE(blob, nullptr);
    // The value 2 names no packet kind, and the allocator answers with null.
    EXPECT_EQ(allocator.allocatePacket(2), nullptr);
    rtp->pooledObject()->release();
    blob->pooledObject()->release();
    // Both earlier packets are back by now, so the limit of one still admits the next packet and
    // refuses the one after it.
    allocator.rtpPool.setMaxActiveObjects(1);
    IPooledPacket *held = allocator.allocatePacket(IPooledPacket::kRtp);
    EXPECT_EQ(allocator.allocatePacket(IPooledPacket::kRtp), nullptr);
    held->pooledObject()->release();
}

TEST(ReferencedBufferTest, LastReleaseOnAnyThreadReturnsItToThePool) {
    BufferPool pool;
    ReferencedBuffer *buffer = pool.acquire(kBytes, sizeof(kBytes));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->getRefCount(), 1);
    EXPECT_EQ(buffer->ownerPool(), &pool);
    buffer->addRef();
    // The thread drops one of the two references, and the join orders it before the check, so the
    // count of zero releases really describes the state after it.
    std::thread other([buffer] { buffer->release(); });
    other.join();
    EXPECT_EQ(statsOf(pool).releases, 0u);
    buffer->release();
    PoolStats stats = statsOf(pool);
    EXPECT_EQ(stats.releases, 1u);
    EXPECT_EQ(stats.pooledObjects, 1u);
    EXPECT_EQ(stats.pooledBytes, BufferPool::pooledSizeOf(*buffer));
    // The pool holds just this buffer, so the acquisition returns the same object and its pointer
    // need not be kept. The release below, through the old pointer, gives back that new reference.
    EXPECT_EQ(pool.acquire(nullptr, 1)->getRefCount(), 1);
    buffer->release();
}

TEST(ReferencedBufferTest, EveryWayBackHandsOutExactlyOneReference) {
    BufferPool pool;
    ReferencedBuffer *buffer = pool.acquire(kBytes, sizeof(kBytes));
    // The plain counted release (what a co-holder racing to zero takes)
    // brings the buffer back at count 0.
    buffer->ReferenceCountedObject::release();
    ReferencedBuffer *again = pool.acquire(kBytes, sizeof(kBytes));
    ASSERT_EQ(again, buffer);
    EXPECT_EQ(again->getRefCount(), 1);
    // The sole holder's release brings it back still counting one.
    again->release();
    again = pool.acquire(kBytes, sizeof(kBytes));
    EXPECT_EQ(again->getRefCount(), 1);
    again->addRef();
    again->release();
    // The two returns so far were the counted release and the sole holder's release. The addRef()
    // and release() pair just went from two holders to one and did not reach the pool.
    EXPECT_EQ(statsOf(pool).releases, 2u);
    again->release();
    EXPECT_EQ(statsOf(pool).releases, 3u);
}

TEST(ReferencedBufferTest, AcquisitionRefillsAndClearsSenderAddressAndFlags) {
    BufferPool pool;
    ReferencedBuffer *buffer = pool.acquire(kBytes, sizeof(kBytes));
    uint8_t address[128] = {2};
    // Fills the address storage with 128 bytes so the later capacity check can tell a cleared
    // address from one whose storage was freed.
    buffer->senderAddress().assign(address, sizeof(address));
    buffer->setFlags(3);
    buffer->userWord().store(77);
    buffer->release();

    const uint8_t shorter[] = {9, 8, 7};
    ReferencedBuffer *again = pool.acquire(shorter, sizeof(shorter));
    ASSERT_EQ(again, buffer);
    EXPECT_EQ(again->getRefCount(), 1);
    EXPECT_EQ(again->length(), 3u);
    EXPECT_EQ(memcmp(again->data(), shorter, 3), 0);
    EXPECT_EQ(again->senderAddress().length(), 0u);
    EXPECT_GE(again->senderAddress().capacity(), 128u);
    EXPECT_EQ(again->flags(), 0u);
    // The pool never touches the holder's word after construction.
    EXPECT_EQ(again->userWord().load(), 77u);
    // The three new bytes fit in the storage left from the sixteen, so the refill counts as one
    // reuse and needs no allocation.
    EXPECT_EQ(again->bytes().reuseCount(), 1u);
    again->release();
}

TEST(ReferencedBufferTest, AssignWithoutSourceMakesRoomOrFreesStorage) {
    BufferPool pool;
    ReferencedBuffer *buffer = pool.acquire(nullptr, 4096);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->length(), 4096u);
    // The storage has one byte more than was asked for: 4096 gives 4097.
    EXPECT_EQ(buffer->bytes().capacity(), 4097u);
    // The receive path writes the datagram through the returned pointer.
    uint8_t *start = buffer->assign(nullptr, 100);
    EXPECT_EQ(start, buffer->data());
    EXPECT_EQ(buffer->length(), 100u);
    EXPECT_EQ(buffer->bytes().capacity(), 4097u);

    // A real source with length zero empties the buffer and keeps its storage. The null source
    // with length zero further down frees it, so the pointer argument decides between the two.
    buffer->assign(kBytes, 0);
    EXPECT_EQ(buffer->length(), 0u);
    EXPECT_EQ(buffer->bytes().capacity(), 4097u);

    buffer->setFlags(1);
    buffer->assign(nullptr, 0);
    EXPECT_EQ(buffer->bytes().capacity(), 0u);
    EXPECT_EQ(buffer->data(), nullptr);
    // assign() clears the flags as well, so flags have to be set after the data.
    EXPECT_EQ(buffer->flags(), 0u);
    buffer->release();
}

}  // namespace
