#include "platform/thread_start.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/real_time_thread.h"
#include "support/scoped_env.h"

namespace {

// What a started thread saw before its body did anything else.
struct Seen {
    std::string name;
    int policy = -1;
    int priority = -1;
    bool resetOnFork = false;
};

Seen startAndSee(ThreadClass threadClass, const char *name) {
    Seen seen;
    std::thread thread;
    EXPECT_TRUE(startThread(thread, threadClass, name, [&seen] {
        char buffer[64];
        platformCurrentThreadName(buffer, sizeof buffer);
        seen.name = buffer;
        const int raw = sched_getscheduler(0);
        seen.resetOnFork = raw >= 0 && (raw & SCHED_RESET_ON_FORK) != 0;
        seen.policy = currentSchedulingPolicy();
        sched_param param{};
        sched_getparam(0, &param);
        seen.priority = param.sched_priority;
    }));
    if (thread.joinable()) thread.join();
    return seen;
}

// The class is the starter's choice, never what the starting thread has: a
// normal starter's real-time thread and a real-time starter's normal one
// (a host's own real-time thread, or engineMainQ, starting bulk work). Every
// real-time thread runs at the one priority, with the reset flag, and each
// has its name before its work begins.
TEST(ThreadStart, EachThreadRunsInTheClassItsStarterChose) {
    ScopedEnv priority("TAVRIX_REALTIME_PRIORITY", "7");
    struct Case {
        const char *what;
        bool fromRealTime;
        ThreadClass threadClass;
        int policy;
        int priority;
    };
    const Case cases[] = {
        {"normal starter, real-time thread", false, ThreadClass::realTime, SCHED_FIFO, 7},
        {"normal starter, normal thread", false, ThreadClass::normal, SCHED_OTHER, 0},
        {"real-time starter, normal thread", true, ThreadClass::normal, SCHED_OTHER, 0},
        {"real-time starter, real-time thread", true, ThreadClass::realTime, SCHED_FIFO, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen;
        if (c.fromRealTime) {
            if (!runOnRealTimeThread([&] { seen = startAndSee(c.threadClass, "roadTest"); }, 3)) {
                GTEST_SKIP() << "real-time scheduling refused here";
            }
        } else {
            seen = startAndSee(c.threadClass, "roadTest");
            if (c.threadClass == ThreadClass::realTime && seen.policy != SCHED_FIFO) {
                GTEST_SKIP() << "real-time scheduling refused here";
            }
        }
        EXPECT_EQ(seen.name, "roadTest");
        EXPECT_EQ(seen.policy, c.policy);
        EXPECT_EQ(seen.priority, c.priority);
        EXPECT_EQ(seen.resetOnFork, c.threadClass == ThreadClass::realTime);
    }
}

// Priority 0 switches real-time off: the thread runs in the normal class,
// not in whatever class its starter had.
TEST(ThreadStart, RealTimeSwitchedOffRunsNormalWhateverTheStarter) {
    ScopedEnv priority("TAVRIX_REALTIME_PRIORITY", "0");
    Seen seen;
    if (!runOnRealTimeThread([&] { seen = startAndSee(ThreadClass::realTime, "offTest"); })) {
        GTEST_SKIP() << "real-time scheduling refused here";
    }
    EXPECT_EQ(seen.policy, SCHED_OTHER);
    EXPECT_EQ(seen.name, "offTest");
}

// A thread the system cannot give is a false result, never an exception:
// the body is not run, is destroyed at once on the caller's thread (what it
// held is released), the thread object stays empty, and the reason is told.
// Other names still start.
TEST(ThreadStart, AThreadThatCannotBeHadIsAFailureNotAnException) {
    refuseThreadStartsNamedForTesting("refusedTest");
    auto held = std::make_shared<int>(1);
    std::atomic<bool> ran{false};
    std::thread thread;
    std::string why;
    const bool started =
        startThread(thread, ThreadClass::normal, "refusedTest", [held, &ran] { ran.store(true); }, &why);
    const long usesAfter = held.use_count();

    std::thread other;
    const bool otherStarted = startThread(other, ThreadClass::normal, "acceptedTest", [] {});
    if (other.joinable()) other.join();
    refuseThreadStartsNamedForTesting(nullptr);

    EXPECT_FALSE(started);
    EXPECT_FALSE(thread.joinable());
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(usesAfter, 1) << "the body's captures are released at once";
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(otherStarted);
}

}  // namespace
