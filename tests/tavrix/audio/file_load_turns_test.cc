#include "tavrix/audio/file_load_turns.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/manual_clock.h"
#include "support/wait_until.h"

namespace {

constexpr int64_t kStall = FileLoadTurns::kStalledAfterNs;

// Loads on a line of their own, on a manual clock: each asks for its turn
// on a thread of its own, as a file input's loading thread does, and holds
// it until the test gives it back (a read that the file system holds).
class FileLoadTurnsTest : public ::testing::Test {
protected:
    struct Load {
        std::atomic<bool> cancel{false};
        std::atomic<int> taken{-1};  // -1 still waiting, 1 granted, 0 refused
        std::thread thread;
    };

    void TearDown() override {
        for (auto &load : loads_) {
            load->cancel = true;
            turns_.wakeWaiters();
            load->thread.join();
            if (load->taken.load() == 1) turns_.giveBack(load->cancel);
        }
    }
    Load &ask() {
        loads_.push_back(std::make_unique<Load>());
        Load *load = loads_.back().get();
        load->thread = std::thread([this, load] { load->taken = turns_.take(load->cancel) ? 1 : 0; });
        return *load;
    }
    // The clock moved as a stop or the passing time would: waiters look
    // again.
    void advance(int64_t ns) {
        clock_.advanceNs(ns);
        turns_.wakeWaiters();
    }
    bool granted(Load &load) {
        return waitUntil([&load] { return load.taken.load() == 1; });
    }
    bool waits(Load &load) {
        // It cannot be seen not to start, only seen not to have started yet:
        // a wrongly granted turn shows here on most runs and never makes a
        // right one fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return load.taken.load() == -1;
    }

    ManualClock clock_;
    FileLoadTurns turns_{clock_};
    std::vector<std::unique_ptr<Load>> loads_;
};

// Two loads held by a hung file system no longer keep the line waiting once
// they have held their turns past the bound; loads so set aside and running
// ones together stay within kMaxLoads, and a turn given back lets the next
// one in.
TEST_F(FileLoadTurnsTest, LoadsHeldPastTheBoundLetOthersStartBesideThemUpToTheMost) {
    static_assert(FileLoadTurns::kMaxLoads % FileLoadTurns::kMaxRunning == 0, "the walk fills the loads in pairs");
    std::vector<Load *> holding;
    for (int i = 0; i < FileLoadTurns::kMaxRunning; ++i) {
        holding.push_back(&ask());
        ASSERT_TRUE(granted(*holding.back()));
    }
    Load *next = &ask();
    ASSERT_TRUE(waitUntil([this] { return turns_.waiting() == 1; }));
    EXPECT_TRUE(waits(*next));

    // Each pair set aside lets the next pair in, until the most are held.
    while (static_cast<int32_t>(holding.size()) < FileLoadTurns::kMaxLoads) {
        advance(kStall - 1);
        EXPECT_TRUE(waits(*next)) << holding.size() << " held";
        EXPECT_EQ(turns_.stalled(), static_cast<int32_t>(holding.size()) - FileLoadTurns::kMaxRunning);
        advance(1);
        EXPECT_EQ(turns_.stalled(), static_cast<int32_t>(holding.size()));
        ASSERT_TRUE(granted(*next)) << holding.size() << " held";
        holding.push_back(next);
        Load *second = &ask();
        ASSERT_TRUE(granted(*second)) << holding.size() << " held";
        holding.push_back(second);
        next = &ask();
        ASSERT_TRUE(waitUntil([this] { return turns_.waiting() == 1; }));
    }
    EXPECT_EQ(turns_.running(), FileLoadTurns::kMaxLoads);

    // All of them set aside: the line still waits, whatever the clock says.
    advance(10 * kStall);
    EXPECT_EQ(turns_.stalled(), FileLoadTurns::kMaxLoads);
    EXPECT_TRUE(waits(*next));
    // One hung read returns: its turn goes to the next in line.
    turns_.giveBack(holding.front()->cancel);
    holding.front()->taken = 2;  // given back: not again at the tear-down
    EXPECT_TRUE(granted(*next));
    EXPECT_EQ(turns_.running(), FileLoadTurns::kMaxLoads);
}

// A conversion takes a core: a load set aside that comes to convert waits
// until it counts among the running ones again, before the line, and then
// counts until it ends, however long it converts. One that still counts
// converts at once.
TEST_F(FileLoadTurnsTest, ALoadSetAsideConvertsOnlyOnceItCountsAgainAndThenCountsUntilItEnds) {
    Load &setAside = ask();
    ASSERT_TRUE(granted(setAside));
    ASSERT_TRUE(granted(ask()));
    advance(kStall);
    Load &running = ask();
    ASSERT_TRUE(granted(running));
    Load &ending = ask();
    ASSERT_TRUE(granted(ending));
    EXPECT_EQ(turns_.stalled(), 2);

    std::atomic<int> converts{-1};
    std::thread converter([this, &setAside, &converts] { converts = turns_.compute(setAside.cancel) ? 1 : 0; });
    Load &next = ask();
    ASSERT_TRUE(waitUntil([this] { return turns_.waiting() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(converts.load(), -1);
    turns_.giveBack(ending.cancel);
    ending.taken = 2;
    ASSERT_TRUE(waitUntil([&converts] { return converts.load() != -1; }));
    converter.join();
    EXPECT_EQ(converts.load(), 1);
    EXPECT_TRUE(waits(next));

    // Converting far past the bound, it counts still: only the other
    // running load stops counting, and the next one comes in.
    advance(10 * kStall);
    EXPECT_EQ(turns_.stalled(), 2);
    ASSERT_TRUE(granted(next));
    EXPECT_TRUE(turns_.compute(next.cancel));
    advance(10 * kStall);
    EXPECT_EQ(turns_.stalled(), 2);
    EXPECT_EQ(turns_.running(), 4);
}

// A load that waits leaves the line once its flag is set, without a turn,
// and the order of the others is kept.
TEST_F(FileLoadTurnsTest, ACancelledWaiterLeavesWithoutATurnAndTheOrderHolds) {
    for (int i = 0; i < FileLoadTurns::kMaxRunning; ++i) ASSERT_TRUE(granted(ask()));
    Load &first = ask();
    ASSERT_TRUE(waitUntil([this] { return turns_.waiting() == 1; }));
    Load &second = ask();
    ASSERT_TRUE(waitUntil([this] { return turns_.waiting() == 2; }));

    first.cancel = true;
    turns_.wakeWaiters();
    ASSERT_TRUE(waitUntil([&first] { return first.taken.load() == 0; }));
    EXPECT_TRUE(waits(second));
    turns_.giveBack(loads_.front()->cancel);
    loads_.front()->taken = 2;
    EXPECT_TRUE(granted(second));
    EXPECT_EQ(turns_.waiting(), 0);
}

}  // namespace
