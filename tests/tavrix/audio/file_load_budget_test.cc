#include "tavrix/audio/file_load_budget.h"

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

namespace {

// Shares of one small budget: each step resizes one share, and the budget
// and the share are what they must be after it.
TEST(FileLoadBudgetTest, SharesGrowOnlyWithinWhatIsLeftAndGiveBackWhatTheyHeld) {
    FileLoadBudget budget(1000);
    auto first = std::make_unique<FileLoadBudget::Share>(budget);
    FileLoadBudget::Share second(budget);
    struct Step {
        FileLoadBudget::Share *share;
        uint64_t bytes;
        bool fits;
        uint64_t shareAfter;
        uint64_t usedAfter;
    };
    const Step steps[] = {
        {first.get(), 600, true, 600, 600},
        {&second, 401, false, 0, 600},   // one byte past what is left
        {&second, 400, true, 400, 1000}, // exactly what is left
        {first.get(), 601, false, 600, 1000},
        {first.get(), 100, true, 100, 500},  // shrinking always fits
        {&second, 900, true, 900, 1000},
        {&second, UINT64_MAX, false, 900, 1000},  // nothing wraps
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.bytes);
        EXPECT_EQ(step.share->resize(step.bytes), step.fits);
        EXPECT_EQ(step.share->bytes(), step.shareAfter);
        EXPECT_EQ(budget.usedBytes(), step.usedAfter);
    }
    first.reset();
    EXPECT_EQ(budget.usedBytes(), 900u);
    EXPECT_TRUE(second.resize(1000));
}

}  // namespace
