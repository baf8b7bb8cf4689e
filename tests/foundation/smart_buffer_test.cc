/*
 * Exercises a growable array whose storage follows two sizing rules: one element past the request
 * when nothing is held or on reserve, and two and a half times the request plus one when append or
 * assign outgrows held storage. The reallocation and reuse counters show which path a call took. A
 * buffer that has adopted outside storage is fixed: it refuses writes and resizes until reset lets
 * the storage go.
 */
#include "foundation/smart_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

// Consecutive values make a misplaced copy show up as a wrong element; bytes(10, 200) holds 200 to
// 209.
std::vector<unsigned char> bytes(size_t n, unsigned char first = 1) {
    std::vector<unsigned char> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

}  // namespace

TEST(SmartBuffer, NextCapacityDependsOnHeldStorage) {
    // With storage held: 100 * 2.5 + 1 = 251.
    EXPECT_EQ(SmartBuffer<unsigned char>::nextCapacity(100, true), 251u);
    EXPECT_EQ(SmartBuffer<unsigned char>::nextCapacity(100, false), 101u);
    EXPECT_EQ(SmartBuffer<unsigned char>::nextCapacity(3, true), 8u);  // 8.5 truncated
    // The grown size would not fit in size_t, and zero reports that.
    EXPECT_EQ(SmartBuffer<unsigned char>::nextCapacity(SIZE_MAX / 2, true), 0u);
}

TEST(SmartBuffer, AppendGrowsByTheRuleAndKeepsContents) {
    SmartBuffer<unsigned char> b;
    auto first = bytes(100);
    ASSERT_TRUE(b.append(first.data(), first.size()));
    EXPECT_EQ(b.capacity(), 101u);
    EXPECT_EQ(b.length(), 100u);
    EXPECT_EQ(b.reallocationCount(), 1u);

    auto more = bytes(10, 200);
    ASSERT_TRUE(b.append(more.data(), more.size()));
    // The total needed is 110, and 110 * 2.5 + 1 = 276. The 120 elements after the next append
    // still fit, so that one counts as a reuse.
    EXPECT_EQ(b.capacity(), 276u);
    EXPECT_EQ(b.length(), 110u);
    EXPECT_EQ(b.reallocationCount(), 2u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), b.data()));
    EXPECT_TRUE(std::equal(more.begin(), more.end(), b.data() + 100));

    ASSERT_TRUE(b.append(more.data(), more.size()));
    EXPECT_EQ(b.capacity(), 276u);
    EXPECT_EQ(b.reuseCount(), 1u);
    EXPECT_EQ(b.reallocationCount(), 2u);
}

TEST(SmartBuffer, NullSourceReservesOrFrees) {
    SmartBuffer<short> b;
    short samples[4] = {1, 2, 3, 4};
    b.append(samples, 4);
    // False although storage was reserved, since nothing was appended. The capacity is 64 + 1, not
    // the 161 that growing held storage would give.
    EXPECT_FALSE(b.append(nullptr, 64));
    EXPECT_EQ(b.capacity(), 65u);
    EXPECT_EQ(b.length(), 0u);  // reserve discards the contents
    EXPECT_FALSE(b.append(nullptr, 0));
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.capacity(), 0u);
}

TEST(SmartBuffer, ReserveAllocatesOnePastWhenTooSmall) {
    SmartBuffer<unsigned char> b;
    ASSERT_TRUE(b.reserve(512));
    EXPECT_EQ(b.capacity(), 513u);
    EXPECT_EQ(b.reallocationCount(), 1u);
    ASSERT_TRUE(b.reserve(100));  // large enough: untouched
    EXPECT_EQ(b.capacity(), 513u);
    EXPECT_EQ(b.reallocationCount(), 1u);
}

TEST(SmartBuffer, ConsumeMovesTheRestToTheFront) {
    SmartBuffer<unsigned char> b;
    auto data = bytes(110);
    b.append(data.data(), data.size());
    b.consume(30);
    ASSERT_EQ(b.length(), 80u);
    EXPECT_EQ(b.data()[0], data[30]);
    EXPECT_EQ(b.data()[79], data[109]);
    // Asking for more than the 80 elements left empties the buffer but keeps its storage.
    b.consume(1000);
    EXPECT_EQ(b.length(), 0u);
    EXPECT_GT(b.capacity(), 0u);
}

TEST(SmartBuffer, FixedBufferIgnoresWritesAndResizes) {
    SmartBuffer<float> b;
    std::unique_ptr<float[]> storage(new float[4]{1.f, 2.f, 3.f, 4.f});
    float *raw = storage.get();
    b.adopt(std::move(storage), 4);
    ASSERT_TRUE(b.isFixed());
    float more[2] = {5.f, 6.f};
    EXPECT_FALSE(b.append(more, 2));
    EXPECT_FALSE(b.append(nullptr, 0));
    EXPECT_FALSE(b.assign(more, 2));
    EXPECT_FALSE(b.reserve(100));
    b.consume(2);
    b.setLength(0);
    EXPECT_EQ(b.data(), raw);
    EXPECT_EQ(b.capacity(), 4u);
    EXPECT_EQ(b.length(), 4u);
    EXPECT_EQ(b.data()[0], 1.f);

    b.reset();
    EXPECT_FALSE(b.isFixed());
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.length(), 0u);
}

TEST(SmartBuffer, AssignReusesOrGrows) {
    SmartBuffer<unsigned char> b;
    auto data = bytes(50);
    ASSERT_TRUE(b.assign(data.data(), 50));
    EXPECT_EQ(b.capacity(), 51u);
    ASSERT_TRUE(b.assign(data.data(), 20));
    EXPECT_EQ(b.length(), 20u);
    EXPECT_EQ(b.reuseCount(), 1u);
    ASSERT_TRUE(b.assign(data.data(), 50));
    EXPECT_EQ(b.capacity(), 51u);
    auto big = bytes(60);
    ASSERT_TRUE(b.assign(big.data(), 60));
    // 60 elements exceed the 51 held, so the growth rule applies: 60 * 2.5 + 1 = 151.
    EXPECT_EQ(b.capacity(), 151u);
    EXPECT_EQ(b.length(), 60u);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), b.data()));
}

TEST(SmartBuffer, MoveTransfersStorage) {
    SmartBuffer<unsigned char> a;
    auto data = bytes(10);
    a.append(data.data(), 10);
    SmartBuffer<unsigned char> b(std::move(a));
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(b.length(), 10u);
    a = std::move(b);
    EXPECT_EQ(a.length(), 10u);
    EXPECT_EQ(a.data()[9], data[9]);
}
