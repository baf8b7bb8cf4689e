/*
 * Keeps one operation busy on a watched queue until the watchdog's hang line shows up in the
 * captured log. The operation does the polling itself, so it occupies the queue, far past its
 * budget of 100, until the report arrives or 30 seconds pass.
 */
#include "bridge/watchdog_budget.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "foundation/task_executor.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace {

bool hangReported(LogCapture &capture) {
    for (const auto &line : capture.lines()) {
        // rfind with position 0 matches only at the start of the line, so whatever follows the
        // prefix may vary.
        if (line.text.rfind("watchdog('budgetQ') detected hang", 0) == 0) return true;
    }
    return false;
}

// The budget only postpones the watchdog: an operation that outlasts it is
// still reported as hung.
TEST(WatchdogBudget, AnOperationPastItsBudgetIsStillReportedAsHung) {
    LogCapture capture;
    TaskExecutor queue;
    queue.setName("budgetQ");
    queue.start(ThreadClass::normal);
    TaskExecutor::WatchdogSettings settings;
    settings.hangDetectionMs = 2000;
    settings.intervalMs = 4001;
    settings.abortOnHang = false;
    queue.startWatchdog(&settings);
    bool reported = false;
    ASSERT_TRUE(queue.submitAndWait("overrun", [&] {
        WatchdogBudget budget(queue, 100);
        reported = waitUntil([&] { return hangReported(capture); }, std::chrono::seconds(30));
    }));
    EXPECT_TRUE(reported);
    EXPECT_TRUE(queue.getWatchdogSettings().enabled);
    queue.stopWatchdog();
    queue.stop();
}

}  // namespace
