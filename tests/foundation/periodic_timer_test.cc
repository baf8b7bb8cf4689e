/*
 * Exercises the life cycle of the periodic timer: ending through the callback, restarting, ignored
 * starts, the thread's name, and stopping by stop or by the destructor. Each started timer with a
 * callback gets a Counter as its context, which countCall updates on the timer's thread while the
 * test polls through waitUntil. Intervals of 1 ms keep the waits short; the spacing of calls is
 * not checked.
 */
#include "foundation/periodic_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/wait_until.h"

namespace {

struct Counter {
    std::atomic<int> calls{0};
    // A plain int, so the tests write it before a start or once isRunning has turned false.
    int stopAfter = 0;  // the call that returns false; 0 = never
    std::mutex mutex;
    std::string threadName;
};

// The thread name is stored before calls is raised, so a test that has seen the count can rely on
// the name. With stopAfter = 3, calls 1 and 2 return true and call 3 returns false.
bool countCall(void *context) {
    auto *counter = static_cast<Counter *>(context);
    {
        char name[64];
        platformCurrentThreadName(name, sizeof(name));
        std::lock_guard<std::mutex> lock(counter->mutex);
        counter->threadName = name;
    }
    const int call = ++counter->calls;
    return counter->stopAfter == 0 || call < counter->stopAfter;
}

TEST(PeriodicTimer, CallbackReturningFalseEndsTheTimerAndItCanStartAgain) {
    PeriodicTimer timer;
    Counter counter;
    counter.stopAfter = 3;
    timer.start("NsmTx", countCall, &counter, 1);
    ASSERT_TRUE(waitUntil([&] { return !timer.isRunning(); }));
    EXPECT_EQ(counter.calls.load(), 3);
    // Stopping a timer that has already ended, and stopping it twice, must both return normally.
    timer.stop();
    timer.stop();

    // Started again without a stop in between: the finished thread is joined.
    counter.calls = 0;
    counter.stopAfter = 2;
    timer.start("NsmTx", countCall, &counter, 1);
    ASSERT_TRUE(waitUntil([&] { return !timer.isRunning(); }));
    counter.stopAfter = 1;
    counter.calls = 0;
    timer.start("NsmTx", countCall, &counter, 1);
    ASSERT_TRUE(waitUntil([&] { return !timer.isRunning(); }));
    EXPECT_EQ(counter.calls.load(), 1);
}

TEST(PeriodicTimer, ThreadCarriesTheGivenNameOrTheDefault) {
    struct Case {
        const char *given;
        const char *expected;
    };
    for (const Case &c : {Case{"mainTimer", "mainTimer"}, Case{nullptr, "periodicTimer"}}) {
        PeriodicTimer timer;
        Counter counter;
        counter.stopAfter = 1;
        timer.start(c.given, countCall, &counter, 1);
        EXPECT_EQ(timer.name(), c.expected);
        ASSERT_TRUE(waitUntil([&] { return counter.calls.load() == 1; }));
        timer.stop();
        std::lock_guard<std::mutex> lock(counter.mutex);
        EXPECT_EQ(counter.threadName, c.expected);
    }
}

TEST(PeriodicTimer, StartWhileRunningAndStopWhenNeverStartedDoNothing) {
    PeriodicTimer idle;
    idle.stop();
    EXPECT_FALSE(idle.isRunning());

    PeriodicTimer timer;
    Counter first;
    Counter second;
    timer.start("first", countCall, &first, 1);
    // A start on a running timer is dropped as a whole: name, callback and context stay those of
    // the first.
    timer.start("second", countCall, &second, 1);
    EXPECT_EQ(timer.name(), "first");
    timer.start("third", nullptr, nullptr, 1);
    ASSERT_TRUE(waitUntil([&] { return first.calls.load() >= 2; }));
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
    EXPECT_EQ(second.calls.load(), 0);

    PeriodicTimer nullCallback;
    nullCallback.start("x", nullptr, nullptr, 1);
    EXPECT_FALSE(nullCallback.isRunning());
}

TEST(PeriodicTimer, DestructorStopsARunningTimer) {
    Counter counter;
    {
        PeriodicTimer timer;
        timer.start("t", countCall, &counter, 1);
        ASSERT_TRUE(waitUntil([&] { return counter.calls.load() >= 1; }));
    }
    // The timer is destroyed by now. Ten milliseconds cover about ten intervals, so a surviving
    // thread would raise the count.
    const int calls = counter.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(counter.calls.load(), calls);
}

}  // namespace
