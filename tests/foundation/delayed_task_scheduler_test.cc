/*
 * Checks the order, cancellation and delay limits of DelayedTaskScheduler. Callbacks run on the
 * scheduler's thread and append a label to Calls, with "!" added when they are told they were
 * cancelled. Tests either poll the labels or let the scheduler go out of scope, which cancels what
 * is pending. Calls is declared before the scheduler because callbacks still run during its
 * destruction.
 */
#include "foundation/delayed_task_scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/test_gate.h"
#include "support/wait_until.h"

namespace {

// What the callbacks saw, in call order.
class Calls {
public:
    void add(const std::string &label) {
        std::lock_guard<std::mutex> lock(mutex_);
        labels_.push_back(label);
    }
    std::vector<std::string> labels() {
        std::lock_guard<std::mutex> lock(mutex_);
        return labels_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> labels_;
};

TEST(DelayedTaskScheduler, DueEntriesRunEarliestDeadlineFirstOnTheNamedThread) {
    Calls calls;
    std::string threadName;
    {
        DelayedTaskScheduler scheduler("schedQ", ThreadClass::normal);
        // The first callback holds the thread until all three are due, so the
        // order comes from the deadlines alone, not from when they were pushed.
        TestGate gate;
        // This entry is due at once and occupies the scheduler's thread inside gate.pass() until
        // the gate is opened.
        scheduler.schedule(0, [&](bool) {
            char name[32];
            platformCurrentThreadName(name, sizeof(name));
            threadName = name;
            gate.pass();
        });
        gate.waitEntered();
        // The returned numbers follow the order of the calls, not the deadlines; the gate's entry
        // took 1.
        EXPECT_EQ(scheduler.schedule(30, [&](bool cancelled) { calls.add(cancelled ? "30!" : "30"); }), 2u);
        EXPECT_EQ(scheduler.schedule(10, [&](bool cancelled) { calls.add(cancelled ? "10!" : "10"); }), 3u);
        EXPECT_EQ(scheduler.schedule(20, [&](bool cancelled) { calls.add(cancelled ? "20!" : "20"); }), 4u);
        // 40 ms is past the latest of the three deadlines, 30 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        gate.open();
        ASSERT_TRUE(waitUntil([&] { return calls.labels().size() == 3; }));
    }
    // threadName is written on the scheduler's thread without a lock, so it is read only after the
    // scheduler is gone.
    EXPECT_EQ(threadName, "schedQ");
    EXPECT_EQ(calls.labels(), (std::vector<std::string>{"10", "20", "30"}));
}

TEST(DelayedTaskScheduler, DestructionCancelsEveryPendingEntryOnce) {
    Calls calls;
    auto captured = std::make_shared<int>(0);
    {
        DelayedTaskScheduler scheduler("schedQ", ThreadClass::normal);
        // Both delays are far longer than the test, so these entries can only end by cancellation.
        // The captured pointer makes the entry's lifetime visible: two owners while pending, one
        // afterwards.
        scheduler.schedule(60000, [&calls, captured](bool cancelled) { calls.add(cancelled ? "a!" : "a"); });
        scheduler.schedule(30000, [&calls](bool cancelled) { calls.add(cancelled ? "b!" : "b"); });
        EXPECT_EQ(scheduler.pendingCount(), 2u);
        EXPECT_EQ(captured.use_count(), 2);
    }
    std::vector<std::string> labels = calls.labels();
    ASSERT_EQ(labels.size(), 2u);
    // Only the mark is checked, which leaves the order of cancellation open.
    EXPECT_EQ(labels[0].back(), '!');
    EXPECT_EQ(labels[1].back(), '!');
    EXPECT_EQ(captured.use_count(), 1) << "a cancelled entry's captures are released";
}

TEST(DelayedTaskScheduler, CallbackMayScheduleAgain) {
    Calls calls;
    DelayedTaskScheduler scheduler("schedQ", ThreadClass::normal);
    scheduler.schedule(0, [&](bool) {
        calls.add("first");
        // The scheduler has to accept an entry from its own thread while a callback is still
        // running.
        scheduler.schedule(0, [&](bool cancelled) { calls.add(cancelled ? "second!" : "second"); });
    });
    ASSERT_TRUE(waitUntil([&] { return calls.labels().size() == 2; }));
    EXPECT_EQ(calls.labels(), (std::vector<std::string>{"first", "second"}));
}

TEST(DelayedTaskScheduler, HugeDelayNeitherOverflowsNorFires) {
    Calls calls;
    {
        DelayedTaskScheduler scheduler("schedQ", ThreadClass::normal);
        // Adding the current time to UINT64_MAX would wrap to an early deadline. The second delay
        // survives a conversion by 1000 in unsigned 64 bits but not one by 1000000. A wrapped
        // deadline could fire uncancelled or ahead of "now".
        scheduler.schedule(UINT64_MAX, [&](bool cancelled) { calls.add(cancelled ? "max!" : "max"); });
        scheduler.schedule(UINT64_MAX / 1000, [&](bool cancelled) { calls.add(cancelled ? "big!" : "big"); });
        scheduler.schedule(0, [&](bool) { calls.add("now"); });
        ASSERT_TRUE(waitUntil([&] { return !calls.labels().empty(); }));
    }
    std::vector<std::string> labels = calls.labels();
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[0], "now");
    EXPECT_EQ(labels[1].back(), '!');
    EXPECT_EQ(labels[2].back(), '!');
}

}  // namespace
