/*
 * Pins how a transaction manager numbers requests and reports the ones nobody answered. Each test
 * adds entries with recordTimeout as callback, then drives expire(), complete() or clear() by hand
 * and reads the outcome from firedIds. That list is global because the callback is a plain
 * function with no state of its own, so the fixture empties it before each test.
 */
#include "relay/transaction_manager.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint32_t> firedIds;
// A made-up address, compared but never read through, that shows the callback gets back the link
// given to add().
Leaf *const kLink = reinterpret_cast<Leaf *>(0x1000);

void recordTimeout(uint32_t id, Leaf *link) {
    EXPECT_EQ(link, kLink);
    firedIds.push_back(id);
}

class WrappingTransactionManager : public TransactionManager {
public:
    void setCounter(uint32_t value) { counter_ = value; }
};

class TransactionManagerTest : public ::testing::Test {
protected:
    void SetUp() override { firedIds.clear(); }
};

TEST_F(TransactionManagerTest, IdsStartAtOneAndCount) {
    TransactionManager manager;
    EXPECT_EQ(manager.add(recordTimeout, kLink, 60000), 1u);
    EXPECT_EQ(manager.add(recordTimeout, kLink, 60000), 2u);
}

TEST_F(TransactionManagerTest, WrapSkipsZeroAndPendingIds) {
    WrappingTransactionManager manager;
    EXPECT_EQ(manager.add(recordTimeout, kLink, 60000), 1u);
    // The next add() takes 4294967295; the one after it wraps, passes over 0 and 1, and gives 2.
    manager.setCounter(4294967294u);
    EXPECT_EQ(manager.add(recordTimeout, kLink, 60000), 4294967295u);
    // 0 is never handed out and 1 is still pending.
    EXPECT_EQ(manager.add(recordTimeout, kLink, 60000), 2u);
}

TEST_F(TransactionManagerTest, ZeroTimeoutFiresAtNextSweepOnce) {
    TransactionManager manager;
    uint32_t quick = manager.add(recordTimeout, kLink, 0);
    manager.add(recordTimeout, kLink, 600000);
    manager.expire();
    EXPECT_EQ(firedIds, std::vector<uint32_t>{quick});
    EXPECT_EQ(manager.pendingCount(), 1u);
    manager.expire();
    EXPECT_EQ(firedIds.size(), 1u);
}

TEST_F(TransactionManagerTest, CompleteAndClearFireNothing) {
    TransactionManager manager;
    uint32_t answered = manager.add(recordTimeout, kLink, 0);
    manager.add(recordTimeout, kLink, 0);
    manager.complete(answered);
    manager.complete(12345);  // unknown: no change
    EXPECT_EQ(manager.pendingCount(), 1u);
    manager.clear();
    manager.complete(answered);
    manager.expire();
    EXPECT_TRUE(firedIds.empty());
    EXPECT_EQ(manager.pendingCount(), 0u);
}

}  // namespace
