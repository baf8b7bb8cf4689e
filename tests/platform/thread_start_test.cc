#include "platform/thread_start.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/child_test_case.h"
#include "support/real_time_thread.h"
#include "support/scoped_env.h"
#include "support/test_certificates.h"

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

// The name a thread shows to ps -L, top -H and /proc, read from outside it
// while it runs, and the name its log lines carry: a short name as it is, a
// long one cut to the system's 15 characters keeping its start and its end,
// a thread the log leaves unnamed by the system name its starter gave. The
// starting thread's own name is left as it was.
TEST(ThreadStart, EachThreadCarriesItsNameInTheSystem) {
    struct Case {
        const char *name;
        const char *systemName;
        const char *shown;
    };
    const Case cases[] = {
        {"HRT", nullptr, "HRT"},
        {"fifteenCharsOk1", nullptr, "fifteenCharsOk1"},
        {"apiNotificationQ", nullptr, "apiNotif~ationQ"},
        {"apiNotificationQ-WD", nullptr, "apiNotif~onQ-WD"},
        {"", "addrLookup", "addrLookup"},
        {"logName", "ignoredForANamedThread", "logName"},
    };
    const auto commOf = [](pid_t tid) {
        std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/comm");
        std::string text;
        std::getline(file, text);
        return text;
    };
    const std::string starterBefore = commOf(static_cast<pid_t>(platformCurrentThreadId()));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<pid_t> started;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::string logName = "unset";
        std::thread thread;
        ASSERT_TRUE(startThread(
            thread, ThreadClass::normal, c.name,
            [&started, released, &logName] {
                char buffer[64];
                platformCurrentThreadName(buffer, sizeof buffer);
                logName = buffer;
                started.set_value(static_cast<pid_t>(platformCurrentThreadId()));
                released.wait();
            },
            nullptr, c.systemName));
        const pid_t tid = started.get_future().get();
        EXPECT_EQ(commOf(tid), c.shown);
        release.set_value();
        thread.join();
        EXPECT_EQ(logName, c.name);
    }
    EXPECT_EQ(commOf(static_cast<pid_t>(platformCurrentThreadId())), starterBefore);
}

// Every thread name the system starts with, cut to the system's length,
// still tells each from the others, and a queue from its watchdog.
TEST(ThreadStart, TheSystemNamesOfTheProjectsThreadsStayApart) {
    std::vector<std::string> names = {
        "HRT", "timerManager", "udpSocketLoop", "appTransRdr", "leafReader", "skus", "tcpSslWriter",
        "udpSocketSender", "alsaMicrophone", "alsaSpeaker", "fileMicrophone", "urlRetriever", "statusUpload",
        "leafFailback", "leafRegMonitor", "processMonitor", "contentWatcher", "nsm-udp-ev", "NsmWatchdog",
        "NsmElectionGate", "NsmCotLocation", "NsmActHealth", "NsmSmTick", "NsmTx", "NsmWdPing", "NsmStatusRpt",
        "mainTimer", "main.status", "extHcAcceptor", "extHcReader", "rawStatement", "addrLookup",
        "watchdogBudget", "sigListener:/tavrix-config-check"};
    for (const char *queue : {"engineMainQ", "apiCallQ", "apiNotificationQ", "slowIo", "timelineQuery", "logger",
                              "leafQ", "nsmTe", "bridgeSrvMainQ", "cmdLauncher", "stopMonitor"}) {
        names.push_back(queue);
        names.push_back(std::string(queue) + "-WD");
    }
    std::set<std::string> shown;
    for (const std::string &name : names) {
        const std::string system = systemThreadName(name);
        EXPECT_LE(system.size(), kSystemThreadNameLength) << name;
        EXPECT_TRUE(shown.insert(system).second) << name << " shows as " << system << ", as another does";
        if (name.size() > kSystemThreadNameLength) {
            EXPECT_EQ(system.substr(0, 8), name.substr(0, 8)) << name;
            EXPECT_EQ(system.substr(9), name.substr(name.size() - 6)) << name;
        } else {
            EXPECT_EQ(system, name);
        }
    }
}

constexpr char kIdleStarterVariable[] = "TAVRIX_TEST_IDLE_STARTER";

// A process that may not raise a thread's class (no CAP_SYS_NICE, RLIMIT_NICE
// and RLIMIT_RTPRIO 0): real-time refused puts a thread in the normal class
// without a word; from an idle-class thread the normal class is refused too,
// and the thread stays idle-class. The parent reads what this wrote.
TEST(ThreadStartChild, ThreadsOfAnIdleStarterStayIdle) {
    if (std::getenv(kIdleStarterVariable) == nullptr) GTEST_SKIP() << "runs only as a child process";
    const rlimit none{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_NICE, &none), 0);
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);

    const auto policyOfStarted = [](ThreadClass threadClass, const char *name) {
        int policy = -1;
        std::thread thread;
        EXPECT_TRUE(startThread(thread, threadClass, name, [&policy] { policy = currentSchedulingPolicy(); }));
        if (thread.joinable()) thread.join();
        return policy;
    };
    EXPECT_EQ(policyOfStarted(ThreadClass::realTime, "notRealTime"), SCHED_OTHER);

    const sched_param zero{};
    ASSERT_EQ(sched_setscheduler(0, SCHED_IDLE, &zero), 0);
    EXPECT_EQ(policyOfStarted(ThreadClass::normal, "firstIdle"), SCHED_IDLE);
    EXPECT_EQ(policyOfStarted(ThreadClass::normal, "secondIdle"), SCHED_IDLE);
    EXPECT_EQ(policyOfStarted(ThreadClass::realTime, "thirdIdle"), SCHED_IDLE);
}

// The class a thread cannot take is said in one line for the whole process,
// naming the first thread that met it and the class it stays in; a refused
// real-time class, which leaves a thread in the normal class, says nothing.
TEST(ThreadStart, AClassTheSystemRefusesIsSaidOncePerProcess) {
    ScopedTempDir directory;
    const ChildTestCaseRun run = runChildTestCase("ThreadStartChild.ThreadsOfAnIdleStarterStayIdle",
                                                  std::string(kIdleStarterVariable) + "=1",
                                                  directory.file("output"), std::chrono::seconds(120));
    ASSERT_TRUE(run.started && run.ended);
    ASSERT_TRUE(run.passed()) << "wait status " << run.status << ":\n" << run.output;
    const std::string said = "tavrix: thread 'firstIdle' was started in the normal class, but stays in the idle "
                             "class (SCHED_IDLE), the class of the thread that started it";
    EXPECT_NE(run.output.find(said), std::string::npos) << run.output;
    size_t lines = 0;
    for (size_t at = run.output.find("tavrix: thread '"); at != std::string::npos;
         at = run.output.find("tavrix: thread '", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << run.output;
}

}  // namespace
