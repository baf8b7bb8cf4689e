/*
 * Drives a task executor with one worker thread and two queues, normal and low priority, through
 * its whole life: start, submission, cancellation, stop and restart. Most tests park the worker in
 * a blocker task, fill the queues while nothing can run, open the gate, and drain before looking
 * at the recorded order or the statistics. Durations come from a fake clock that the tasks
 * themselves advance, so slow-task warnings and yields need no real waiting. The last part covers
 * delayed tasks and the watchdog, whose hang detection runs on real time and therefore takes
 * seconds.
 */
#include "foundation/task_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/utils_time.h"
#include "platform/platform.h"
#include "platform/thread_start.h"
#include "support/recording_logger.h"
#include "support/test_gate.h"
#include "support/wait_until.h"

namespace {

// Records task labels in execution order.
class Order {
public:
    // Called from the worker and, in one test, from the test thread too, hence the lock.
    void add(const std::string &label) {
        std::lock_guard<std::mutex> lock(mutex_);
        labels_.push_back(label);
    }
    // Returns a copy made under the lock, so the caller can examine it while the worker goes on
    // adding.
    std::vector<std::string> labels() {
        std::lock_guard<std::mutex> lock(mutex_);
        return labels_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> labels_;
};

class TaskExecutorTest : public ::testing::Test {
protected:
    void SetUp() override { executor.setName("testQ"); }
    // The gate opens first because stop cannot finish while the worker is parked in the blocker
    // task. Opening it here also covers a test that failed before it opened the gate.
    void TearDown() override {
        gate.open();
        executor.stop();
    }

    // Starts the executor and parks its worker inside a task named "blocker".
    void startBlocked() {
        // A failed ASSERT in this helper only leaves the helper, not the test that called it; the
        // same holds for drain.
        executor.start(ThreadClass::normal);
        ASSERT_TRUE(executor.submit("blocker", [this] { gate.pass(); }));
        // From here the worker is known to hold the blocker, so whatever is submitted next stays
        // queued until the gate opens. The blocker itself is running and takes up no queue depth.
        gate.waitEntered();
    }

    // Waits until everything queued so far has run: each queue is first in,
    // first out, so one waited task per queue suffices.
    void drain() {
        // Each submitAndWait puts two records in its queue, the task and a companion, so one drain
        // adds four to the task count.
        ASSERT_TRUE(executor.submitAndWait("drain", [] {}));
        ASSERT_TRUE(executor.submitAndWait("drainLow", [] {}, TaskExecutor::kFlagLowPriority));
    }

    // The text is captured by value because callers pass temporaries; the order is reached through
    // the fixture, which outlives the worker.
    std::function<void()> label(const std::string &text) {
        return [this, text] { order.add(text); };
    }

    // Declared first and so destroyed last, after the gate and the order that its tasks use. The
    // stop in TearDown is what keeps a task from touching them once they are gone.
    TaskExecutor executor;
    TestGate gate;
    Order order;
};

TEST_F(TaskExecutorTest, SubmissionsBeforeStartFailAndAreCounted) {
    auto probe = std::make_shared<int>(0);
    EXPECT_FALSE(executor.submit("a", [probe] {}));
    EXPECT_FALSE(executor.submit("b", [] {}, TaskExecutor::kFlagLowPriority));
    EXPECT_FALSE(executor.submitAndWait("c", [] {}));
    EXPECT_EQ(probe.use_count(), 1) << "a refused callable is destroyed";

    TaskExecutor::Statistics stats = executor.getStatistics();
    // The refused submit of "a" and the refused submitAndWait each count once, although the latter
    // stands for two records.
    EXPECT_EQ(stats.normalPriorityQueueFailures, 2u);
    EXPECT_EQ(stats.lowPriorityQueueFailures, 1u);
}

TEST_F(TaskExecutorTest, RunsTasksInOrderOnItsNamedWorker) {
    executor.setName("engineMainQ");
    executor.start(ThreadClass::normal);
    std::string workerName;
    TaskExecutor *seenExecutor = nullptr;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(executor.submit("step", label(std::to_string(i))));
    }
    // Capturing locals by reference works here because submitAndWait returns only once the task
    // has run, which also makes the plain variables readable afterwards.
    ASSERT_TRUE(executor.submitAndWait("look", [&] {
        char name[64];
        platformCurrentThreadName(name, sizeof(name));
        workerName = name;
        seenExecutor = TaskExecutor::currentExecutor();
    }));
    EXPECT_THAT(order.labels(), ::testing::ElementsAre("0", "1", "2", "3", "4"));
    EXPECT_EQ(workerName, "engineMainQ");
    EXPECT_EQ(seenExecutor, &executor);
    // The current executor belongs to the calling thread, and the test thread is not a worker.
    EXPECT_EQ(TaskExecutor::currentExecutor(), nullptr);
    EXPECT_EQ(executor.getStatistics().count, 7u) << "five steps, the look task and its companion";
}

TEST_F(TaskExecutorTest, LowPriorityTaskRunsAfterFiftyNormalOnes) {
    startBlocked();
    // The blocker does not record itself, so the test does it. It counts as the first of the fifty
    // normal tasks.
    order.add("blocker");
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(executor.submit("normal", label("n" + std::to_string(i))));
    }
    ASSERT_TRUE(executor.submit("low", label("low"), TaskExecutor::kFlagLowPriority));
    gate.open();
    drain();

    std::vector<std::string> labels = order.labels();
    ASSERT_EQ(labels.size(), 62u);
    // Blocker plus n0 to n48 make fifty normal tasks at indexes 0 to 49. The low one follows at
    // index 50, and n49 to n59 take 51 to 61.
    EXPECT_EQ(labels[50], "low") << "the 51st task to run";
    EXPECT_EQ(labels[49], "n48");
    EXPECT_EQ(labels[61], "n59");

    TaskExecutor::Statistics stats = executor.getStatistics();
    // Sampled when the worker looks: the drain records may already be queued.
    EXPECT_GE(stats.normalPriorityQueueMaxDepth, 60u);
    // The upper bounds allow for the two records of one submitAndWait: 60 + 2 here and 1 + 2 for
    // the low-priority queue.
    EXPECT_LE(stats.normalPriorityQueueMaxDepth, 62u);
    EXPECT_GE(stats.lowPriorityQueueMaxDepth, 1u);
    EXPECT_LE(stats.lowPriorityQueueMaxDepth, 3u);
}

TEST_F(TaskExecutorTest, LowPriorityTasksAloneRunInSubmissionOrder) {
    startBlocked();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(executor.submit("low", label("l" + std::to_string(i)), TaskExecutor::kFlagLowPriority));
    }
    gate.open();
    drain();
    EXPECT_THAT(order.labels(), ::testing::ElementsAre("l0", "l1", "l2"));
}

TEST_F(TaskExecutorTest, FrontFlagPutsTaskAheadOfItsQueue) {
    startBlocked();
    ASSERT_TRUE(executor.submit("a", label("a")));
    ASSERT_TRUE(executor.submit("b", label("b")));
    ASSERT_TRUE(executor.submit("first", label("first"), TaskExecutor::kFlagFront));
    ASSERT_TRUE(executor.submit("low-a", label("low-a"), TaskExecutor::kFlagLowPriority));
    // The flags combine: the front flag moves a task ahead within its own queue only, so
    // "low-first" passes "low-a" but still runs after the normal tasks.
    ASSERT_TRUE(executor.submit("low-first", label("low-first"),
                                TaskExecutor::kFlagLowPriority | TaskExecutor::kFlagFront));
    gate.open();
    drain();
    EXPECT_THAT(order.labels(), ::testing::ElementsAre("first", "a", "b", "low-first", "low-a"));
}

TEST_F(TaskExecutorTest, OrderHoldsAcrossQueueGrowthAndCancellation) {
    // Enough records to make the queue grow several times, inserted at both
    // ends, with every third one cancelled.
    int cancelled = 0;
    startBlocked();
    std::vector<std::string> fronts;
    std::vector<std::string> backs;
    for (int i = 0; i < 400; ++i) {
        std::string text = std::to_string(i);
        bool front = i % 2 == 1;
        // Multiples of three get an owner and are cancelled later. The rest have none, and
        // cancelling for a given owner must leave them queued.
        void *owner = i % 3 == 0 ? &cancelled : nullptr;
        ASSERT_TRUE(executor.submit("t", label(text), front ? TaskExecutor::kFlagFront : 0, owner));
        if (owner == nullptr) {
            (front ? fronts : backs).push_back(text);
        }
    }
    executor.cancelPendingFor(&cancelled);
    gate.open();
    drain();

    // Each front insertion goes ahead of the earlier ones, so the fronts run in reverse: 397
    // first, then 395 and so on down to 5 and 1. The backs follow as submitted: 2, 4, 8, 10.
    std::vector<std::string> expected(fronts.rbegin(), fronts.rend());
    expected.insert(expected.end(), backs.begin(), backs.end());
    EXPECT_EQ(order.labels(), expected);
}

TEST_F(TaskExecutorTest, BoundedSubmissionsRespectTheQueueDepth) {
    executor.setMaxQueueDepth(2);
    startBlocked();
    ASSERT_TRUE(executor.submit("one", [] {}, TaskExecutor::kFlagBounded));
    // One record is queued and the limit is two, so a pair does not fit. The pair is refused as a
    // whole and counts as a single failure, which leaves room for "two" below.
    EXPECT_FALSE(executor.submitAndWait("wait", [] {}, TaskExecutor::kFlagBounded))
        << "submitAndWait needs room for two records";
    EXPECT_EQ(executor.getStatistics().normalPriorityQueueFailures, 1u);

    ASSERT_TRUE(executor.submit("two", [] {}, TaskExecutor::kFlagBounded));
    EXPECT_FALSE(executor.submit("three", [] {}, TaskExecutor::kFlagBounded));
    EXPECT_EQ(executor.getStatistics().normalPriorityQueueFailures, 2u);
    // The limit applies only to submissions that carry the bounded flag, so this one enters a full
    // queue.
    EXPECT_TRUE(executor.submit("unbounded", [] {}));

    // The low-priority queue has its own depth and counter.
    ASSERT_TRUE(executor.submit("l1", [] {}, TaskExecutor::kFlagLowPriority | TaskExecutor::kFlagBounded));
    ASSERT_TRUE(executor.submit("l2", [] {}, TaskExecutor::kFlagLowPriority | TaskExecutor::kFlagBounded));
    EXPECT_FALSE(executor.submit("l3", [] {}, TaskExecutor::kFlagLowPriority | TaskExecutor::kFlagBounded));
    EXPECT_EQ(executor.getStatistics().lowPriorityQueueFailures, 1u);
}

// Zero switches the limit off rather than refusing every bounded task.
TEST_F(TaskExecutorTest, ZeroDepthMeansNoLimit) {
    executor.setMaxQueueDepth(0);
    startBlocked();
    for (int i = 0; i < 600; ++i) {
        ASSERT_TRUE(executor.submit("t", [] {}, TaskExecutor::kFlagBounded));
    }
}

TEST_F(TaskExecutorTest, NotAcceptingDropsTasksButSubmitReportsSuccess) {
    executor.start(ThreadClass::normal);
    executor.setAcceptingTasks(false);
    bool ran = false;
    EXPECT_TRUE(executor.submit("dropped", [&] { ran = true; }));
    // Unlike submit, submitAndWait answers false for a dropped task, because true would tell the
    // caller that the task had run.
    EXPECT_FALSE(executor.submitAndWait("dropped", [&] { ran = true; }));
    // Accepting has to be back on before the drain, whose own submitAndWait calls would otherwise
    // be dropped and fail.
    executor.setAcceptingTasks(true);
    drain();
    EXPECT_FALSE(ran);
    EXPECT_EQ(executor.getStatistics().normalPriorityQueueFailures, 0u);
}

TEST_F(TaskExecutorTest, SubmitAndWaitReturnsAfterTheTaskRan) {
    executor.start(ThreadClass::normal);
    std::atomic<bool> ran{false};
    EXPECT_TRUE(executor.submitAndWait("work", [&] {
        // The delay makes an early return visible: a submitAndWait that did not wait would find
        // the flag still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ran = true;
    }));
    EXPECT_TRUE(ran);
}

// A waiter blocked in submitAndWait is released, with false, when its task is
// removed before it runs, by cancelPendingFor or by stop.
class SubmitAndWaitRelease : public TaskExecutorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SubmitAndWaitRelease, WaiterReturnsWithoutRunning) {
    const bool byStop = GetParam();
    int owner = 0;
    int otherOwner = 0;
    // Must be on before the waiter submits, since the test watches for its companion record by
    // name.
    executor.setCollectNamedTaskCounts(true);
    startBlocked();

    std::atomic<bool> ran{false};
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = executor.submitAndWait("waited", [&] { ran = true; }, 0, &owner) ? 1 : 0; });
    // Waits until the companion record of the waiter is queued. Cancelling or stopping earlier
    // could find nothing to remove, and the case under test would not arise.
    while (executor.getNamedTaskCounts()["waited.submitAndWait"] == 0) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(executor.submit("other", label("other"), 0, &otherOwner));

    if (byStop) {
        std::thread stopper([&] { executor.stop(); });
        // isRunning turns false while stop is still waiting for the held worker. Opening the gate
        // only after that ensures that the worker finds the stop already requested and does not go
        // on to the waited task.
        while (executor.isRunning()) {
            std::this_thread::yield();
        }
        gate.open();
        stopper.join();
    } else {
        // The worker is still parked, so the waited task is certain to be in the queue when it is
        // cancelled.
        executor.cancelPendingFor(&owner);
        gate.open();
    }
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(ran);
    if (!byStop) {
        // Only the cancelled case can drain, as a stopped executor refuses the submissions that
        // drain makes.
        drain();
        EXPECT_THAT(order.labels(), ::testing::ElementsAre("other")) << "other owners' tasks stay";
    }
}

INSTANTIATE_TEST_SUITE_P(CancelOrStop, SubmitAndWaitRelease, ::testing::Values(false, true));

TEST_F(TaskExecutorTest, CancelPendingForKeepsOtherOwnersInOrder) {
    int mine = 0;
    int theirs = 0;
    startBlocked();
    ASSERT_TRUE(executor.submit("t1", label("t1"), 0, &theirs));
    ASSERT_TRUE(executor.submit("m1", label("m1"), 0, &mine));
    ASSERT_TRUE(executor.submit("t2", label("t2"), TaskExecutor::kFlagLowPriority, &theirs));
    ASSERT_TRUE(executor.submit("m2", label("m2"), TaskExecutor::kFlagLowPriority, &mine));
    ASSERT_TRUE(executor.submit("t3", label("t3"), 0, &theirs));
    executor.cancelPendingFor(&mine);
    gate.open();
    drain();
    // One cancel call reaches both queues. What is left keeps its order within each queue, and the
    // low-priority t2 comes after both normal tasks.
    EXPECT_THAT(order.labels(), ::testing::ElementsAre("t1", "t3", "t2"));
}

TEST_F(TaskExecutorTest, StopDiscardsQueuedTasksAndReleasesTheirCaptures) {
    auto captured = std::make_shared<int>(0);
    startBlocked();
    bool ran = false;
    ASSERT_TRUE(executor.submit("queued", [captured, &ran] { ran = true; }));
    // One reference is held here and one by the queued callable; the second must go when stop
    // discards the task.
    EXPECT_EQ(captured.use_count(), 2);
    std::thread stopper([&] { executor.stop(); });
    // As above, the gate may open only once stop has taken effect, or the worker could still run
    // the queued task.
    while (executor.isRunning()) {
        std::this_thread::yield();
    }
    gate.open();
    stopper.join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(captured.use_count(), 1);
    EXPECT_FALSE(executor.submit("late", [] {}));
}

// Work kept by its submitter: counts how it ended, and may queue itself again
// once from its run.
class CountedWork : public IQueuedWork {
public:
    void runQueuedWork() override {
        ++runs;
        if (again != nullptr) {
            // The pointer is cleared before the work is submitted again, so the second run finds
            // null and the chain ends after two runs.
            TaskExecutor *executor = again;
            again = nullptr;
            executor->submitWork("again", this);
        }
    }
    void dropQueuedWork() override { ++drops; }
    // The counters are atomic because the worker or a dropping thread changes them while the test
    // thread reads them.
    std::atomic<int> runs{0};
    std::atomic<int> drops{0};
    TaskExecutor *again = nullptr;
};

TEST_F(TaskExecutorTest, QueuedWorkRunsOnceOrIsToldItWasDropped) {
    // In every case exactly one of the two callbacks is made, exactly once. The result of
    // submitWork does not tell which: it is true for work that is later cancelled or discarded,
    // and also for work dropped at once because the queue is not accepting.
    enum class End { run, cancelled, stopped, notAccepting, refusedBounded, notStarted };
    struct Case {
        const char *name;
        End end;
        bool submitted;
        int runs;
        int drops;
    };
    const Case cases[] = {
        {"run", End::run, true, 1, 0},
        {"cancelled by owner", End::cancelled, true, 0, 1},
        {"discarded at stop", End::stopped, true, 0, 1},
        {"not accepting", End::notAccepting, true, 0, 1},
        {"bounded queue full", End::refusedBounded, false, 0, 1},
        {"executor not started", End::notStarted, false, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TaskExecutor queue;
        TestGate hold;
        CountedWork work;
        int owner = 0;
        if (c.end != End::notStarted) {
            // With the blocker running, a depth of one lets the single filler task make the queue
            // full.
            queue.setMaxQueueDepth(1);
            queue.start(ThreadClass::normal);
            ASSERT_TRUE(queue.submit("blocker", [&hold] { hold.pass(); }));
            hold.waitEntered();
        }
        if (c.end == End::notAccepting) queue.setAcceptingTasks(false);
        if (c.end == End::refusedBounded) {
            ASSERT_TRUE(queue.submit("filler", [] {}, TaskExecutor::kFlagBounded));
        }
        // Only a bounded submission can be refused for lack of room, so the other cases go without
        // the flag.
        const int32_t flags = c.end == End::refusedBounded ? TaskExecutor::kFlagBounded : 0;
        EXPECT_EQ(queue.submitWork("work", &work, flags, &owner), c.submitted);
        // Restored so that the drain further down is not dropped as well.
        if (c.end == End::notAccepting) queue.setAcceptingTasks(true);
        if (c.end == End::cancelled) queue.cancelPendingFor(&owner);
        // The worker stays held until the stop has been noticed; otherwise the work could run
        // instead of being discarded.
        if (c.end == End::stopped) {
            std::thread stopper([&] { queue.stop(); });
            while (queue.isRunning()) std::this_thread::yield();
            hold.open();
            stopper.join();
        }
        // Frees the worker in the cases that did not stop the queue. When it was stopped the gate
        // is already open.
        hold.open();
        // After a stop, or without a start, there is nothing to drain and submitAndWait would
        // fail.
        if (queue.isRunning()) {
            ASSERT_TRUE(queue.submitAndWait("drain", [] {}));
        }
        EXPECT_EQ(work.runs.load(), c.runs);
        EXPECT_EQ(work.drops.load(), c.drops);
        // The queue is declared before the gate and the work and so is destroyed after them.
        // Stopping it here ends the worker while both still exist.
        queue.stop();
    }
}

TEST_F(TaskExecutorTest, QueuedWorkMayQueueItselfAgainWhileItRuns) {
    executor.start(ThreadClass::normal);
    CountedWork work;
    work.again = &executor;
    ASSERT_TRUE(executor.submitWork("work", &work));
    // The work queues itself again from within its first run, possibly behind the normal task of
    // this drain. The low-priority task that drain waits for next still comes after it, so both
    // runs are over on return.
    drain();
    EXPECT_EQ(work.runs.load(), 2);
    EXPECT_EQ(work.drops.load(), 0);
}

TEST_F(TaskExecutorTest, CapturesAreReleasedAsSoonAsTheTaskHasRun) {
    executor.start(ThreadClass::normal);
    auto captured = std::make_shared<int>(0);
    ASSERT_TRUE(executor.submit("holds", [captured] {}));
    drain();
    // The executor is still running here, so the callable was destroyed after its run and not kept
    // until stop.
    EXPECT_EQ(captured.use_count(), 1);
}

TEST_F(TaskExecutorTest, StopIsIdempotentAndStartWorksAgain) {
    executor.start(ThreadClass::normal);
    drain();
    executor.stop();
    executor.stop();
    EXPECT_FALSE(executor.isRunning());
    EXPECT_FALSE(executor.submit("stopped", [] {}));

    executor.start(ThreadClass::normal);
    EXPECT_EQ(executor.getStatistics().count, 0u) << "statistics start from zero";
    // The refused submission above came after the stop, so zero here shows that start clears the
    // failure counters too.
    EXPECT_EQ(executor.getStatistics().normalPriorityQueueFailures, 0u);
    bool ran = false;
    EXPECT_TRUE(executor.submitAndWait("again", [&] { ran = true; }));
    EXPECT_TRUE(ran);
}

TEST_F(TaskExecutorTest, TaskMaySubmitToItsOwnExecutor) {
    executor.start(ThreadClass::normal);
    std::atomic<bool> inner{false};
    ASSERT_TRUE(executor.submit("outer", [&] { executor.submit("inner", [&] { inner = true; }); }));
    drain();
    // The first drain may have queued its normal task before "outer" submitted "inner". The second
    // is submitted after "outer" has run, so it waits behind "inner" for certain.
    drain();
    EXPECT_TRUE(inner);
}

TEST_F(TaskExecutorTest, IdleAndCurrentTaskFollowTheWorker) {
    startBlocked();
    EXPECT_FALSE(executor.isIdle());
    EXPECT_EQ(executor.getCurrentTaskName(), "blocker");
    gate.open();
    drain();
    // The return of drain only proves that its tasks ran. The worker may need a moment more to
    // mark itself idle, hence the polling.
    while (!executor.isIdle()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(executor.getCurrentTaskName(), "");
}

TEST_F(TaskExecutorTest, QueuedTaskMakesExecutorBusy) {
    startBlocked();
    ASSERT_TRUE(executor.submit("queued", [] {}));
    gate.open();
    drain();
    while (!executor.isIdle()) {
        std::this_thread::yield();
    }
    // Turning submissions away does not make an executor with empty queues busy.
    executor.setAcceptingTasks(false);
    EXPECT_TRUE(executor.isIdle());
}

TEST_F(TaskExecutorTest, NamedTaskCountsIncludeCompanionRecords) {
    executor.setCollectNamedTaskCounts(true);
    executor.start(ThreadClass::normal);
    ASSERT_TRUE(executor.submit("a", [] {}));
    ASSERT_TRUE(executor.submit("a", [] {}));
    ASSERT_TRUE(executor.submit(nullptr, [] {}));
    ASSERT_TRUE(executor.submitAndWait("b", [] {}));
    ASSERT_TRUE(executor.submitAndWait(nullptr, [] {}));
    // Counts rise when a record is queued, so no drain is needed first. The result is a copy, in
    // which looking up a missing name just yields zero.
    std::map<std::string, uint64_t> counts = executor.getNamedTaskCounts();
    EXPECT_EQ(counts["a"], 2u);
    // One from submit and one from submitAndWait, both without a name. The companion of the latter
    // is listed under "unknown" instead of "?".
    EXPECT_EQ(counts["?"], 2u);
    EXPECT_EQ(counts["b"], 1u);
    EXPECT_EQ(counts["b.submitAndWait"], 1u);
    EXPECT_EQ(counts["unknown.submitAndWait"], 1u);
}

TEST_F(TaskExecutorTest, OperationStackIsTopFirst) {
    executor.popOperation();  // empty: nothing happens
    executor.pushOperation("outer.cc:10");
    executor.pushOperation("inner.cc:20");
    // The operation pushed last comes first, and popping removes that one.
    EXPECT_THAT(executor.getOperations(), ::testing::ElementsAre(::testing::StrEq("inner.cc:20"),
                                                                ::testing::StrEq("outer.cc:10")));
    executor.popOperation();
    EXPECT_THAT(executor.getOperations(), ::testing::ElementsAre(::testing::StrEq("outer.cc:10")));
}

// Task durations come from an injected clock that the tasks advance.
std::atomic<int64_t> fakeNowNs{0};
// A plain function, because the clock is handed over as a function pointer. The time behind it is
// shared by the tests and not set back between them, so only differences have a meaning.
int64_t fakeClock() { return fakeNowNs.load(); }

// Makes a task that takes the given time on the fake clock without sleeping: lasting(2) advances
// it by 2,000,000 ns.
std::function<void()> lasting(int64_t ms) {
    return [ms] { fakeNowNs += ms * 1000000; };
}

TEST_F(TaskExecutorTest, ExecutionTimesFeedTheStatistics) {
    executor.setClock(&fakeClock);
    executor.start(ThreadClass::normal);
    // Before any task has run the minimum reads as zero.
    EXPECT_EQ(executor.getStatistics().minExecNanos, 0u);
    ASSERT_TRUE(executor.submit("two", lasting(2)));
    ASSERT_TRUE(executor.submit("one", lasting(1)));
    // Polls for idleness instead of draining, because a drain would add four records of no
    // duration: the count would be 6 and the minimum 0.
    while (!executor.isIdle()) {
        std::this_thread::yield();
    }
    TaskExecutor::Statistics stats = executor.getStatistics();
    EXPECT_EQ(stats.count, 2u);
    EXPECT_EQ(stats.minExecNanos, 1000000u);
    EXPECT_EQ(stats.maxExecNanos, 2000000u);
    // (2 ms + 1 ms) / 2 = 1.5 ms.
    EXPECT_EQ(stats.avgExecNanos, 1500000u);
}

// A worker behind its queue yields its core once per stretch of work of the
// set length (between two tasks, never within one), and starts a new stretch
// whenever it runs dry; without the setting it never yields.
TEST_F(TaskExecutorTest, AWorkerBehindItsQueueYieldsOncePerStretch) {
    struct Case {
        // In the last case three tasks of 3 ms add up to 9 ms, which stays under the 10 ms
        // stretch, so there is no yield.
        uint32_t yieldAfterMs;
        int tasks;
        int64_t taskMs;
        uint64_t yields;
    };
    const Case cases[] = {
        {0, 12, 6, 0},
        // 12 ms, 12 ms, ...: a yield after every second task.
        {10, 12, 6, 6},
        // One long task is one stretch.
        {10, 1, 40, 1},
        {10, 3, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.yieldAfterMs) + " ms, " + std::to_string(c.tasks) + " tasks of " +
                     std::to_string(c.taskMs) + " ms");
        TaskExecutor worker;
        worker.setName("yieldQ");
        worker.setClock(&fakeClock);
        worker.setYieldAfterMs(c.yieldAfterMs);
        ASSERT_TRUE(worker.start(ThreadClass::normal));
        TestGate hold;
        ASSERT_TRUE(worker.submit("hold", [&hold] { hold.pass(); }));
        hold.waitEntered();
        // All tasks are queued while the worker is held. Otherwise it could run dry between two of
        // them, and each time that would begin a new stretch.
        for (int i = 0; i < c.tasks; ++i) ASSERT_TRUE(worker.submit("work", lasting(c.taskMs)));
        hold.open();
        while (!worker.isIdle()) std::this_thread::yield();
        EXPECT_EQ(worker.yieldCount(), c.yields);
        // Run dry: a new stretch begins with the next task.
        ASSERT_TRUE(worker.submitAndWait("after", lasting(c.taskMs)));
        // Only the 40 ms task fills a stretch by itself and adds a yield. In the case of 3 ms
        // tasks, 9 + 3 = 12 ms would also have yielded had the earlier stretch been carried over.
        EXPECT_EQ(worker.yieldCount(), c.yields + (c.yieldAfterMs != 0 && c.taskMs >= 10 ? 1u : 0u));
        worker.stop();
    }
}

TEST_F(TaskExecutorTest, SlowTasksAreReportedFromTheThreshold) {
    RecordingLogger logger;
    // Declared after the logger and so destroyed before it, while the logger still exists.
    ScopedProcessLogger scoped(&logger);
    executor.setClock(&fakeClock);
    executor.start(ThreadClass::normal);
    executor.setSlowExecutionThresholdMs(100);

    ASSERT_TRUE(executor.submit("quick", lasting(99)));
    ASSERT_TRUE(executor.submit("slow", lasting(150)));
    ASSERT_TRUE(executor.submit("exact", lasting(100)));
    ASSERT_TRUE(executor.submit(nullptr, lasting(200)));
    drain();

    std::vector<RecordingLogger::Line> lines = logger.lines();
    // The 99 ms task stays below the threshold, while the one of exactly 100 ms is reported, with
    // an excess of 0 ms. The drain tasks take no time on the fake clock and add no lines.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, kLogWarning);
    EXPECT_EQ(lines[0].tag, "TE");
    EXPECT_EQ(lines[0].text, "execution of 'slow' for 150ms exceeded slow execution threshold of 100ms by 50ms");
    EXPECT_EQ(lines[1].text, "execution of 'exact' for 100ms exceeded slow execution threshold of 100ms by 0ms");
    EXPECT_EQ(lines[2].text, "execution of '?' for 200ms exceeded slow execution threshold of 100ms by 100ms");

    logger.clear();
    executor.setSlowExecutionThresholdMs(0);
    ASSERT_TRUE(executor.submit("slow", lasting(5000)));
    drain();
    EXPECT_TRUE(logger.lines().empty()) << "0 switches the warning off";
}

TEST_F(TaskExecutorTest, SlowWarningIsQuietBelowWarningLevel) {
    RecordingLogger logger;
    // A warning ranks below the error level set here, so the logger must receive no line although
    // the task exceeds the threshold by 50 ms.
    logger.setLevel(kLogError);
    ScopedProcessLogger scoped(&logger);
    executor.setClock(&fakeClock);
    executor.start(ThreadClass::normal);
    executor.setSlowExecutionThresholdMs(100);
    ASSERT_TRUE(executor.submit("slow", lasting(150)));
    drain();
    EXPECT_TRUE(logger.lines().empty());
}

TEST_F(TaskExecutorTest, ManyQueuedTasksAllRunAndAreCounted) {
    startBlocked();
    std::atomic<int> runs{0};
    for (int i = 0; i < 150; ++i) {
        ASSERT_TRUE(executor.submit("t", [&] { ++runs; }));
    }
    gate.open();
    // The tasks refer to the local counter, so they all have to be finished before this test
    // returns.
    drain();
    EXPECT_EQ(runs, 150);
    TaskExecutor::Statistics stats = executor.getStatistics();
    EXPECT_EQ(stats.count, 155u) << "blocker, 150 tasks, two drains with companions";
}

TEST_F(TaskExecutorTest, TimeCriticalModeStartsEvenWithoutPrivilege) {
    // The system may deny a real-time class to an ordinary process. The worker has to start and
    // run tasks regardless.
    executor.start(ThreadClass::realTime);
    bool ran = false;
    EXPECT_TRUE(executor.submitAndWait("rt", [&] { ran = true; }));
    EXPECT_TRUE(ran);
}

// A queue whose worker the system cannot give stays stopped and says so:
// start answers false, submissions and delayed ones are refused (a caller
// waiting for one is answered), and a later start, once a thread can be
// had, runs. The same for its delayed-task thread and its watchdog.
TEST_F(TaskExecutorTest, AWorkerThatCannotBeHadLeavesTheQueueStoppedAndRefusing) {
    refuseThreadStartsNamedForTesting("testQ");
    const bool started = executor.start(ThreadClass::normal);
    // The refusal is lifted before the checks, so that a failing one cannot leave it in force for
    // later tests.
    refuseThreadStartsNamedForTesting(nullptr);
    EXPECT_FALSE(started);
    EXPECT_FALSE(executor.isRunning());
    EXPECT_FALSE(executor.submit("refused", [] {}));
    EXPECT_FALSE(executor.submitAndWait("refused", [] {}));

    ASSERT_TRUE(executor.start(ThreadClass::normal));
    bool ran = false;
    EXPECT_TRUE(executor.submitAndWait("runs", [&ran] { ran = true; }));
    EXPECT_TRUE(ran);

    // The delayed-task thread carries the queue's name too.
    refuseThreadStartsNamedForTesting("testQ");
    EXPECT_FALSE(executor.submitDelayed("late", 1, [] {}));
    // The watchdog thread is named after the queue with "-WD" appended, so it can be refused
    // separately.
    refuseThreadStartsNamedForTesting("testQ-WD");
    EXPECT_FALSE(executor.startWatchdog());
    refuseThreadStartsNamedForTesting(nullptr);
    EXPECT_FALSE(executor.isWatchdogRunning());
    std::atomic<bool> late{false};
    // The earlier failure to start the delayed-task thread is not remembered; the next delayed
    // submission tries again and succeeds.
    EXPECT_TRUE(executor.submitDelayed("late", 1, [&late] { late.store(true); }));
    // Waiting here also keeps the local flag alive until the task has set it.
    EXPECT_TRUE(waitUntil([&late] { return late.load(); }));
}

TEST_F(TaskExecutorTest, DestructorStopsARunningExecutor) {
    auto owned = std::make_unique<TaskExecutor>();
    owned->start(ThreadClass::normal);
    auto captured = std::make_shared<int>(0);
    TestGate local;
    ASSERT_TRUE(owned->submit("blocker", [&local] { local.pass(); }));
    local.waitEntered();
    ASSERT_TRUE(owned->submit("queued", [captured] {}));
    std::thread opener([&] {
        // Gives the destructor time to begin while the blocker still holds the worker. The final
        // check does not depend on this timing, since the capture is released whether the queued
        // task is run or discarded.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        local.open();
    });
    owned.reset();
    opener.join();
    EXPECT_EQ(captured.use_count(), 1);
}

// Delayed submissions. Their timing is covered by the timing tests; these
// check what happens to the task, its name and its captures.

TEST_F(TaskExecutorTest, DelayedSubmissionOnAStoppedExecutorFailsWithoutCounting) {
    auto captured = std::make_shared<int>(0);
    EXPECT_FALSE(executor.submitDelayed("late", 0, [captured] {}));
    EXPECT_EQ(captured.use_count(), 1);
    // A plain submit to a stopped executor is counted as a failure; a delayed one is only refused.
    EXPECT_EQ(executor.getStatistics().normalPriorityQueueFailures, 0u);
}

TEST_F(TaskExecutorTest, DelayedSubmissionWhileNotAcceptingSchedulesNothing) {
    executor.start(ThreadClass::normal);
    executor.setAcceptingTasks(false);
    auto captured = std::make_shared<int>(0);
    // True as with submit: a task dropped because the executor is not accepting does not count as
    // refused. Its callable is destroyed at once.
    EXPECT_TRUE(executor.submitDelayed("late", 0, [captured] {}));
    EXPECT_EQ(captured.use_count(), 1) << "nothing was kept for later";
}

TEST_F(TaskExecutorTest, DelayedTaskKeepsItsOwnCopyOfTheName) {
    RecordingLogger logger;
    ScopedProcessLogger scoped(&logger);
    executor.setClock(&fakeClock);
    executor.start(ThreadClass::normal);
    executor.setSlowExecutionThresholdMs(10);
    std::string seenName;
    TavrixSemaphore ran;
    {
        // The caller's text is gone before the task runs, and the slow-task
        // warning reads the name after the task's callable is released.
        std::string name = "delayed.task";
        ASSERT_TRUE(executor.submitDelayed(name.c_str(), 0, [&] {
            seenName = executor.getCurrentTaskName();
            // Advances the clock by 20 ms, which is 10 ms over the threshold, so that a warning
            // carrying the name is written.
            fakeNowNs += 20 * 1000000;
            ran.notify();
        }));
        // Overwrites the text in place, so a task that had kept only the pointer would show a
        // changed name.
        name.assign(name.size(), 'x');
    }
    // A drain alone could finish before the delayed task had reached the queue. Once the task has
    // signalled, the drain then waits until the worker is past the warning that follows the run.
    ran.wait();
    drain();
    EXPECT_EQ(seenName, "delayed.task");
    EXPECT_TRUE(logger.contains(kLogWarning, "TE",
                                "execution of 'delayed.task' for 20ms exceeded slow execution threshold of 10ms by 10ms"));
}

TEST_F(TaskExecutorTest, DelayedTaskRefusedByAFullBoundedQueueIsCounted) {
    executor.setMaxQueueDepth(1);
    startBlocked();
    ASSERT_TRUE(executor.submit("queued", [] {}));
    std::atomic<bool> ran{false};
    // Accepted, because the queue depth is examined only when the delay is over and the task moves
    // into the queue. The refusal then shows up as a failure in the statistics.
    ASSERT_TRUE(executor.submitDelayed("late", 0, [&] { ran = true; }, TaskExecutor::kFlagBounded));
    ASSERT_TRUE(waitUntil([&] { return executor.getStatistics().normalPriorityQueueFailures == 1; }));
    gate.open();
    drain();
    EXPECT_FALSE(ran);
}

TEST_F(TaskExecutorTest, DelayedTaskKeepsFlagsAndOwner) {
    executor.setCollectNamedTaskCounts(true);
    startBlocked();
    int cancelledOwner = 0;
    ASSERT_TRUE(executor.submitDelayed("lowDelayed", 0, label("lowDelayed"), TaskExecutor::kFlagLowPriority));
    ASSERT_TRUE(executor.submitDelayed("ownedDelayed", 0, label("ownedDelayed"), 0, &cancelledOwner));
    // Three names, the blocker and both delayed tasks, mean that both have reached their queues.
    // Cancelling before that could miss the owned one.
    ASSERT_TRUE(waitUntil([&] { return executor.getNamedTaskCounts().size() == 3; }));
    ASSERT_TRUE(executor.submit("normal", label("normal")));
    executor.cancelPendingFor(&cancelledOwner);
    gate.open();
    drain();
    // "normal" was queued last yet runs first, so the low-priority flag survived the delay. The
    // missing "ownedDelayed" shows that its owner did too.
    EXPECT_EQ(order.labels(), (std::vector<std::string>{"normal", "lowDelayed"}));
}

// Watchdog settings. The hang reports themselves are timing tests.

class WatchdogSettingsTest : public TaskExecutorTest {
protected:
    // These members go before the executor of the base fixture, but by then TearDown has stopped
    // it, so no worker or watchdog is left to log through them.
    RecordingLogger logger;
    ScopedProcessLogger scoped{&logger};
};

TEST_F(WatchdogSettingsTest, PoorSettingsAreCorrectedWithAWarning) {
    executor.start(ThreadClass::normal);
    TaskExecutor::WatchdogSettings settings;
    settings.hangDetectionMs = 500;
    settings.intervalMs = 1000;
    executor.startWatchdog(&settings);
    EXPECT_TRUE(executor.isWatchdogRunning());
    TaskExecutor::WatchdogSettings applied = executor.getWatchdogSettings();
    // The detection time is raised from 500 to 2000 ms, and the interval then becomes twice that,
    // 4000 ms.
    EXPECT_EQ(applied.hangDetectionMs, 2000);
    EXPECT_EQ(applied.intervalMs, 4000);
    EXPECT_TRUE(logger.contains(kLogWarning, "TE",
                                "watchdog('testQ') configured poorly, changing to interval of 4000ms with detection of "
                                "2000ms"));
    executor.stop();
    EXPECT_FALSE(executor.isWatchdogRunning());
}

TEST_F(WatchdogSettingsTest, DefaultsAreKeptQuietly) {
    executor.start(ThreadClass::normal);
    executor.startWatchdog(nullptr);
    TaskExecutor::WatchdogSettings applied = executor.getWatchdogSettings();
    // 5000 ms is more than twice the 2000 ms detection time, so the defaults pass without a
    // correction.
    EXPECT_EQ(applied.intervalMs, 5000);
    EXPECT_EQ(applied.hangDetectionMs, 2000);
    EXPECT_TRUE(applied.abortOnHang);
    executor.stopWatchdog();
    EXPECT_TRUE(logger.linesContaining("configured poorly").empty());
}

TEST_F(WatchdogSettingsTest, IntervalEqualToTwiceTheDetectionIsStillCorrected) {
    executor.start(ThreadClass::normal);
    TaskExecutor::WatchdogSettings settings;
    settings.hangDetectionMs = 3000;
    settings.intervalMs = 6000;
    executor.startWatchdog(&settings);
    // 6000 is already twice 3000, so the corrected value equals the given one. The warning still
    // appears, because an interval has to be longer than twice the detection time to be accepted
    // quietly.
    EXPECT_EQ(executor.getWatchdogSettings().intervalMs, 6000);
    EXPECT_EQ(logger.linesContaining("configured poorly").size(), 1u);
}

TEST_F(WatchdogSettingsTest, StartingEnablesWhateverTheSettingsSaidAndStopDisables) {
    executor.start(ThreadClass::normal);
    TaskExecutor::WatchdogSettings settings;
    settings.enabled = false;
    executor.startWatchdog(&settings);
    EXPECT_TRUE(executor.getWatchdogSettings().enabled);
    executor.startWatchdog(&settings);  // running: ignored
    EXPECT_TRUE(executor.getWatchdogSettings().enabled);
    executor.stopWatchdog();
    EXPECT_FALSE(executor.getWatchdogSettings().enabled);
    EXPECT_FALSE(executor.isWatchdogRunning());
    executor.startWatchdog(nullptr);  // can start again
    EXPECT_TRUE(executor.isWatchdogRunning());
}

TEST_F(WatchdogSettingsTest, WatchdogLogsItsStartAndStop) {
    executor.start(ThreadClass::normal);
    executor.startWatchdog(nullptr);
    // Stopping the executor also ends its watchdog, which is where the second line comes from.
    executor.stop();
    EXPECT_TRUE(logger.contains(kLogDebug, "TE", "starting watchdog('testQ')"));
    EXPECT_TRUE(logger.contains(kLogDebug, "TE", "watchdog('testQ') stopped"));
}

// A probe that the watchdog could not deliver, or that never ran, is no
// hang: whatever kept it from the worker, the watchdog reports nothing for
// it, and the next probe that reaches the held worker is reported as usual.

enum class ProbeFate { refusedWhileNotAccepting, refusedByAStoppedExecutor, discardedUnrun, cancelledUnrun };

// Lives outside the fixture because the abort hook is a plain function without access to the test
// object.
std::atomic<int> undeliveredProbeAborts{0};

// Takes the place of a real abort, so the test process survives a reported hang and can count it.
void countUndeliveredProbeAbort() { undeliveredProbeAborts.fetch_add(1); }

class UndeliveredProbeTest : public WatchdogSettingsTest, public ::testing::WithParamInterface<ProbeFate> {
protected:
    void SetUp() override {
        WatchdogSettingsTest::SetUp();
        undeliveredProbeAborts.store(0);
        previousHook_ = platformSetAbortHook(&countUndeliveredProbeAbort);
        executor.setCollectNamedTaskCounts(true);
    }
    void TearDown() override {
        // The base TearDown stops the executor and its watchdog before the former hook returns. In
        // the reverse order a late hang report could reach that hook and end the process.
        WatchdogSettingsTest::TearDown();
        platformSetAbortHook(previousHook_);
    }

    // Counts the probes queued so far, not those still waiting: dropping one does not lower the
    // number. Name counting must be on, as SetUp arranges.
    uint64_t probesQueued() {
        std::map<std::string, uint64_t> counts = executor.getNamedTaskCounts();
        auto it = counts.find(TaskExecutor::kWatchdogProbeName);
        return it == counts.end() ? 0 : it->second;
    }
    size_t reports() { return logger.linesContaining("detected hang").size(); }

    PlatformAbortHook previousHook_ = nullptr;
};

TEST_P(UndeliveredProbeTest, IsNoHangAndTheNextProbeToReachTheHeldWorkerIs) {
    const ProbeFate fate = GetParam();
    // For a stopped executor the start is left until later, so the first probe finds no running
    // queue. In the other cases the worker is held from the beginning.
    if (fate != ProbeFate::refusedByAStoppedExecutor) startBlocked();
    if (fate == ProbeFate::refusedWhileNotAccepting) executor.setAcceptingTasks(false);
    // The shortest cycle: a probe 4 s after the start, a hang 2 s after it.
    TaskExecutor::WatchdogSettings settings;
    settings.intervalMs = 4000;
    settings.hangDetectionMs = 2000;
    settings.abortOnHang = true;
    // Read before the watchdog starts, so times reckoned from it can only be early, never late.
    int64_t watchedFromMs = Utils::steadyNowMs();
    executor.startWatchdog(&settings);
    if (fate == ProbeFate::discardedUnrun || fate == ProbeFate::cancelledUnrun) {
        // The probe must be dropped within its detection time: a test thread
        // held up longer finds it reported as a hang, rightly, for it waited
        // on the held worker. Such a try proves nothing, and the watchdog
        // starts over. Dropped before half that time has passed since the
        // last look that did not see it queued yet, it was dropped in time,
        // with room for the watchdog's own look between its check of the
        // drop and its reading of the clock.
        constexpr int kTries = 5;
        for (int attempt = 1;; ++attempt) {
            // The count keeps growing over the tries, so a new probe is recognised by an increase
            // and not by a fixed number.
            const uint64_t queuedBefore = probesQueued();
            SeenWindow queued;
            ASSERT_TRUE(waitUntilSeen([&] { return probesQueued() > queuedBefore; }, queued));
            if (fate == ProbeFate::discardedUnrun) {
                executor.discardPendingTasks();
            } else {
                // A null owner selects records submitted without one, and the probe is among them.
                executor.cancelPendingFor(nullptr);
            }
            // Measured from the last look that did not yet see the probe, which puts its age at
            // the upper end. The drop must come within 2000 / 2 = 1000 ms.
            if (Utils::steadyNowMs() - queued.notYetMs < settings.hangDetectionMs / 2) break;
            ASSERT_LT(attempt, kTries) << "the test thread dropped the probe too late at every try";
            // A late try may have produced a report and an abort already. Both are wiped while the
            // watchdog is stopped, and the cycle is timed afresh from the new start.
            executor.stopWatchdog();
            logger.clear();
            undeliveredProbeAborts.store(0);
            watchedFromMs = Utils::steadyNowMs();
            executor.startWatchdog(&settings);
        }
    }

    // Past the first probe's detection time, before the second probe's: the
    // interval is never cut short, so that one comes 8 s after the start.
    const int64_t untilMs = watchedFromMs + 7500;
    // The wait is cut off at zero in case the deadline has already passed. The text streamed after
    // it is evaluated only on failure, when there is a report to show.
    EXPECT_FALSE(waitUntil([&] { return reports() > 0; },
                           std::chrono::milliseconds(std::max<int64_t>(0, untilMs - Utils::steadyNowMs()))))
        << logger.linesContaining("detected hang")[0].text;
    EXPECT_EQ(undeliveredProbeAborts.load(), 0);

    if (fate == ProbeFate::refusedWhileNotAccepting) executor.setAcceptingTasks(true);
    // Starts the executor for the first time, under a watchdog that is already running, and holds
    // its worker so that the next probe gets stuck.
    if (fate == ProbeFate::refusedByAStoppedExecutor) startBlocked();
    ASSERT_TRUE(waitUntil([&] { return reports() > 0; }, std::chrono::seconds(60)));
    // The abort is waited for separately because it may follow the report a little later. Exactly
    // one is expected, so the undelivered probe added none.
    EXPECT_TRUE(waitUntil([] { return undeliveredProbeAborts.load() == 1; }, std::chrono::seconds(30)));
}

INSTANTIATE_TEST_SUITE_P(Fates, UndeliveredProbeTest,
                         ::testing::Values(ProbeFate::refusedWhileNotAccepting, ProbeFate::refusedByAStoppedExecutor,
                                           ProbeFate::discardedUnrun, ProbeFate::cancelledUnrun),
                         [](const ::testing::TestParamInfo<ProbeFate> &info) {
                             // The suffixes are spelled out because test names may hold only
                             // letters, digits and underscores, and each must be unique.
                             switch (info.param) {
                                 case ProbeFate::refusedWhileNotAccepting:
                                     return std::string("RefusedWhileNotAccepting");
                                 case ProbeFate::refusedByAStoppedExecutor:
                                     return std::string("RefusedByAStoppedExecutor");
                                 case ProbeFate::discardedUnrun:
                                     return std::string("DiscardedUnrun");
                                 case ProbeFate::cancelledUnrun:
                                     return std::string("CancelledUnrun");
                             }
                             return std::string();
                         });

}  // namespace
