#include "timelines/sqlite_heap_limit.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>

#include "foundation/utils_time.h"

namespace {

constexpr uint64_t kLimitCeilingBytes = 4000000;

// The host's own limits, as a host that uses SQLite sets them, given back
// however a case ends.
class ScopedHeapLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostHard_ = sqlite3_hard_heap_limit64(-1);
        hostSoft_ = sqlite3_soft_heap_limit64(-1);
    }
    void TearDown() override {
        sqlite3_hard_heap_limit64(hostHard_);
        sqlite3_soft_heap_limit64(hostSoft_);
    }

    static int64_t hard() { return sqlite3_hard_heap_limit64(-1); }
    static int64_t soft() { return sqlite3_soft_heap_limit64(-1); }

private:
    int64_t hostHard_ = 0;
    int64_t hostSoft_ = 0;
};

// Once a statement's limit is lowered, what anyone frees makes no room: the
// statement, still being prepared, fails its next allocation however much
// the host or the planner freed just before.
TEST_F(ScopedHeapLimitTest, ALoweredLimitLeavesNoRoomForWhatIsFreed) {
    void *freedLater = sqlite3_malloc(1000000);
    ASSERT_NE(freedLater, nullptr);
    {
        ScopedHeapLimit limit(kLimitCeilingBytes, Utils::steadyNowMs());
        limit.lower();
        sqlite3_free(freedLater);
        void *taken = sqlite3_malloc(1000);
        EXPECT_EQ(taken, nullptr) << "an allocation found room in what was freed";
        sqlite3_free(taken);
    }
    void *after = sqlite3_malloc(1000);
    EXPECT_NE(after, nullptr) << "the limit did not rise again";
    sqlite3_free(after);
}

// Limits the host sets while statements hold theirs, hard or soft, lowered
// or not, are the ones in force once the statements end; those it set before
// come back when it set none since.
TEST_F(ScopedHeapLimitTest, TheHostsLimitsComeBackAsItLastSetThem) {
    constexpr int64_t kHard = 200000000;
    constexpr int64_t kSoft = 100000000;
    // Under any statement's hard limit (the heap and the reserve at least):
    // SQLite lowers a soft limit set above the hard one in force to it.
    constexpr int64_t kLowSoft = 5000000;
    const struct {
        const char *name;
        int64_t newHard;  // -1: the host leaves it
        int64_t newSoft;
        bool lowered;
        // A second statement begins and ends after the host's change.
        bool another;
        int64_t wantHard;
        int64_t wantSoft;
    } cases[] = {
        {"none set meanwhile", -1, -1, false, false, kHard, kSoft},
        {"none set meanwhile, a statement's limit lowered", -1, -1, true, true, kHard, kSoft},
        {"hard set", 300000000, -1, false, false, 300000000, kSoft},
        {"soft set", -1, kLowSoft, false, false, kHard, kLowSoft},
        {"both set, a statement's limit lowered", 250000000, kLowSoft, true, false, 250000000, kLowSoft},
        {"both set, another statement after", 250000000, kLowSoft, false, true, 250000000, kLowSoft},
        // No hard limit is no soft one either, as SQLite takes it.
        {"hard taken away", 0, -1, false, true, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sqlite3_hard_heap_limit64(kHard);
        sqlite3_soft_heap_limit64(kSoft);
        {
            ScopedHeapLimit limit(kLimitCeilingBytes, Utils::steadyNowMs());
            if (c.lowered) limit.lower();
            if (c.newHard >= 0) sqlite3_hard_heap_limit64(c.newHard);
            if (c.newSoft >= 0) sqlite3_soft_heap_limit64(c.newSoft);
            if (c.another) ScopedHeapLimit second(kLimitCeilingBytes, Utils::steadyNowMs());
        }
        EXPECT_EQ(hard(), c.wantHard);
        EXPECT_EQ(soft(), c.wantSoft);
    }
}

}  // namespace
