/*
 * Exercises the platform layer against the running system: startup counting, thread names and
 * scheduling, the audio state, the abort and exit paths, the loading of CA certificates and the
 * start of commands. Much of this is state of the whole process, so tests pair startups with
 * shutdowns, put the previous abort hook back and set environment variables through a scoped
 * object. Scheduling is changed on threads made for the purpose, never on the one that runs the
 * tests, and those tests skip where the system refuses real-time scheduling.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell_process.h"
#include "support/descriptors_used_up.h"
#include "support/real_time_thread.h"
#include "support/scoped_env.h"
#include "support/test_certificates.h"

TEST(Platform, StartupCountNeverGoesNegative) {
    int32_t before = platformStartupCount();
    ASSERT_TRUE(platformStartup());
    ASSERT_TRUE(platformStartup());
    EXPECT_EQ(platformStartupCount(), before + 2);
    platformShutdown();
    platformShutdown();
    EXPECT_EQ(platformStartupCount(), before);
    // One shutdown more than the count can absorb: with `before` at 0 the single call finds 0 and
    // has to leave it there, not at -1.
    for (int i = 0; i < before + 1; ++i) {
        platformShutdown();
    }
    EXPECT_EQ(platformStartupCount(), 0);
}

TEST(Platform, ThreadNamesArePerThreadAndCut) {
    std::thread([] {
        char buf[16];
        // Filled with 'x' so that the loop below proves all 16 bytes are zeroed for a thread
        // without a name, not just the first.
        memset(buf, 'x', sizeof(buf));
        platformCurrentThreadName(buf, sizeof(buf));
        for (char c : buf) EXPECT_EQ(c, 0);

        setCurrentThreadName("first");
        setCurrentThreadName("engineMainQ");
        platformCurrentThreadName(buf, sizeof(buf));
        EXPECT_STREQ(buf, "engineMainQ");

        // These 31 characters are cut to 15, which leaves the last byte of the buffer for the
        // terminator.
        setCurrentThreadName("a-name-much-longer-than-sixteen");
        platformCurrentThreadName(buf, sizeof(buf));
        EXPECT_EQ(strlen(buf), 15u);

        clearCurrentThreadName();
        platformCurrentThreadName(buf, sizeof(buf));
        EXPECT_STREQ(buf, "");
    }).join();
}

TEST(Platform, AppStateOnlyAudioNoticesMatter) {
    platformStartup();
    EXPECT_TRUE(platformIsAudioSystemOnline());
    // A notice about something else, an unknown text and a null pointer are all ignored: the state
    // stays online until the audio notice below.
    platformNotifyAppStateChange("TAVRIX_PLATFORM_CHANGE_APP_PAUSED");
    platformNotifyAppStateChange("nonsense");
    platformNotifyAppStateChange(nullptr);
    EXPECT_TRUE(platformIsAudioSystemOnline());
    platformNotifyAppStateChange("TAVRIX_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE");
    EXPECT_FALSE(platformIsAudioSystemOnline());
    platformNotifyAppStateChange("TAVRIX_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE");
    EXPECT_TRUE(platformIsAudioSystemOnline());
    platformShutdown();
}

namespace {
// Status 42 tells the death test that SIGTRAP arrived. _exit may be called from a signal handler,
// which exit may not.
void trapHandler(int) { _exit(42); }
}  // namespace

TEST(PlatformDeathTest, AbortTrapsOnlyWhenAsked) {
    // In this style the child runs the test binary afresh and goes through this test up to the
    // death statement, so it sets the variable and starts the platform itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *value;
        bool traps;
    };
    for (Case c : {Case{"1", true}, Case{"true", true}, Case{"Yes", true}, Case{"no", false}, Case{"", false},
                   Case{nullptr, false}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ScopedEnv env("TAVRIX_PLATFORM_DEBUG_ON_ABORT", c.value);
        platformStartup();
        EXPECT_EQ(platformAbortTraps(), c.traps);
        if (c.traps) {
            EXPECT_EXIT(
                {
                    signal(SIGTRAP, trapHandler);
                    platformAbort();
                },
                testing::ExitedWithCode(42), "");
        } else {
            EXPECT_DEATH(platformAbort(), "");
        }
        platformShutdown();
    }
}

TEST(Platform, AbortHookReplacesDefault) {
    static int calls = 0;
    // A hook that returns makes platformAbort() return too, so the test goes on. The counter is
    // static so that the lambda needs no capture.
    PlatformAbortHook old = platformSetAbortHook([] { ++calls; });
    platformAbort();
    EXPECT_EQ(calls, 1);
    platformSetAbortHook(old);
}

TEST(Platform, ExitGoesThroughTheAbortHookWithItsStatus) {
    static int32_t seen = -100;
    // The hook reads the status while the end is under way. It sees 1 from the exit, then -1 from
    // the abort, so the status of an earlier exit does not linger.
    PlatformAbortHook old = platformSetAbortHook([] { seen = platformEndingExitStatus(); });
    platformExitProcess(1);
    EXPECT_EQ(seen, 1);
    platformAbort();
    EXPECT_EQ(seen, -1);
    // This has to come before the last check: with the recording hook still set,
    // platformExitProcess(3) would return as it did above and the child would not end with 3.
    platformSetAbortHook(old);
    // Without a hook the process ends with the status.
    EXPECT_EXIT(platformExitProcess(3), ::testing::ExitedWithCode(3), "");
}

TEST(Platform, RootStoreImportsSystemCertificates) {
    std::vector<std::string> names;
    platformDefaultCaStoreNames(names);
    ASSERT_EQ(names, std::vector<std::string>{"ROOT"});
    X509_STORE *store = X509_STORE_new();
    // How many certificates there are depends on the machine, so the test asks only for more than
    // none. A null store or a null list adds nothing and gives 0.
    EXPECT_GT(platformAddCaCertificatesFromSystemStores(store, &names), 0);
    EXPECT_EQ(platformAddCaCertificatesFromSystemStores(nullptr, &names), 0);
    EXPECT_EQ(platformAddCaCertificatesFromSystemStores(store, nullptr), 0);
    X509_STORE_free(store);
}

TEST(Platform, OtherStoreNamesArePemFilesOrHashedDirectories) {
    ScopedTempDir dir;
    // Each certificate has a CN of its own, so the store keeps them as separate objects and its
    // size can be compared with the number returned.
    TestCertificate a = TestCertificate::selfSigned({{{"CN", "a"}}, -60, 3600, true, 1});
    TestCertificate b = TestCertificate::selfSigned({{{"CN", "b"}}, -60, 3600, true, 2});
    TestCertificate c = TestCertificate::selfSigned({{{"CN", "c"}}, -60, 3600, true, 3});
    ASSERT_TRUE(writeTextFile(dir.file("bundle.pem"), a.certificatePem() + b.certificatePem()));
    ASSERT_EQ(mkdir(dir.file("hashed").c_str(), 0700), 0);
    // Eight hexadecimal digits, a dot and a number is how OpenSSL names certificates in a hashed
    // directory. The digits are fixed here, not computed from the certificate, so the form of the
    // name alone has to be enough.
    ASSERT_TRUE(writeTextFile(dir.file("hashed/0a1b2c3d.0"), c.certificatePem()));
    // Not certificate entries of a hashed directory: skipped.
    ASSERT_TRUE(writeTextFile(dir.file("hashed/0a1b2c3d.r0"), a.certificatePem()));
    ASSERT_TRUE(writeTextFile(dir.file("hashed/notes.pem"), b.certificatePem()));

    // A missing file adds nothing and does not stop the names after it: missing.pem and hashed
    // give 0 + 1 = 1, bundle.pem and hashed give 2 + 1 = 3.
    const struct {
        std::vector<std::string> names;
        int32_t added;
    } cases[] = {
        {{dir.file("bundle.pem")}, 2},
        {{dir.file("hashed")}, 1},
        {{dir.file("missing.pem"), dir.file("hashed")}, 1},
        {{dir.file("bundle.pem"), dir.file("hashed")}, 3},
    };
    for (const auto &tc : cases) {
        X509_STORE *store = X509_STORE_new();
        EXPECT_EQ(platformAddCaCertificatesFromSystemStores(store, &tc.names), tc.added) << tc.names[0];
        // Counting the objects in the store shows that the number returned is what really went in.
        EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), tc.added);
        X509_STORE_free(store);
    }
}

// A hashed directory that is there but cannot be read, for want of
// descriptors, is refused with the system's reason, never taken for one
// that holds no certificate.
TEST(Platform, AHashedDirectoryThatCannotBeReadIsRefusedAloud) {
    ScopedTempDir dir;
    TestCertificate c = TestCertificate::selfSigned({{{"CN", "c"}}, -60, 3600, true, 3});
    ASSERT_EQ(mkdir(dir.file("hashed").c_str(), 0700), 0);
    ASSERT_TRUE(writeTextFile(dir.file("hashed/0a1b2c3d.0"), c.certificatePem()));
    const std::vector<std::string> names = {dir.file("hashed")};
    X509_STORE *store = X509_STORE_new();
    std::vector<std::string> refusals;
    int32_t added = -1;
    {
        // Confined to this block, so that descriptors are free again for the second call, which
        // reads the same directory.
        DescriptorsUsedUp usedUp;
        ASSERT_TRUE(usedUp.made());
        added = platformAddCaCertificatesFromSystemStores(store, &names, &refusals);
    }
    EXPECT_EQ(added, 0);
    EXPECT_EQ(refusals, std::vector<std::string>{"'" + dir.file("hashed") + "' refused: the folder cannot be read: " +
                                                 std::strerror(EMFILE)});
    // Cleared so that anything found in it afterwards comes from the second call, which has to
    // succeed: an earlier refusal is not remembered.
    refusals.clear();
    EXPECT_EQ(platformAddCaCertificatesFromSystemStores(store, &names, &refusals), 1);
    EXPECT_TRUE(refusals.empty());
    X509_STORE_free(store);
}

TEST(Platform, TimeCriticalPriorityIsModestAndSetByTheEnvironment) {
    struct Case {
        const char *value;
        int32_t priority;
    };
    // Only a whole number from 0 to 99 is taken; the rest falls back to 10. So "100" is not
    // clamped to 99, and "5x" is not read as 5.
    const Case cases[] = {{nullptr, 10}, {"", 10}, {"0", 0},     {"1", 1},   {"50", 50},
                          {"99", 99},    {"100", 10}, {"-1", 10}, {"abc", 10}, {"5x", 10}};
    for (const Case &c : cases) {
        ScopedEnv env("TAVRIX_REALTIME_PRIORITY", c.value);
        EXPECT_EQ(Utils::timeCriticalPriority(), c.priority) << (c.value != nullptr ? c.value : "(unset)");
    }
}

TEST(Platform, TimeCriticalThreadsRunAtTheChosenPriority) {
    struct Case {
        const char *value;
        int policy;
        int priority;
    };
    const Case cases[] = {{nullptr, SCHED_FIFO, 10}, {"3", SCHED_FIFO, 3}, {"0", SCHED_OTHER, 0}};
    for (const Case &c : cases) {
        ScopedEnv env("TAVRIX_REALTIME_PRIORITY", c.value);
        bool raised = false;
        int policy = -1;
        struct sched_param param {};
        // The join comes before the results are read, so the captured variables need no lock.
        std::thread([&] {
            raised = Utils::setCurrentThreadTimeCritical();
            pthread_getschedparam(pthread_self(), &policy, &param);
        }).join();
        // Only a row that expects SCHED_FIFO can be refused. With "0" a false return is the right
        // answer and is checked below.
        if (c.policy == SCHED_FIFO && !raised) {
            GTEST_SKIP() << "real-time scheduling refused here";
        }
        EXPECT_EQ(raised, c.policy == SCHED_FIFO);
        EXPECT_EQ(policy, c.policy);
        EXPECT_EQ(param.sched_priority, c.priority);
    }
}

// Whatever class a thread inherited, it ends in the normal class: asked for
// it, time-critical with the priority set to 0, or time-critical refused.
TEST(Platform, ARealTimeThreadIsPutInTheNormalClassWhenAsked) {
    struct Case {
        const char *name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"setCurrentThreadNormalPriority", [] { EXPECT_TRUE(Utils::setCurrentThreadNormalPriority()); }},
        {"setCurrentThreadTimeCritical with priority 0",
         [] {
             ScopedEnv env("TAVRIX_REALTIME_PRIORITY", "0");
             EXPECT_FALSE(Utils::setCurrentThreadTimeCritical());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int policy = -1;
        // The policy is read on the same thread, straight after the call. The thread was real-time
        // before it, so SCHED_OTHER can only be the call's doing.
        if (!runOnRealTimeThread([&] {
                c.call();
                policy = currentSchedulingPolicy();
            })) {
            GTEST_SKIP() << "real-time scheduling refused here";
        }
        EXPECT_EQ(policy, SCHED_OTHER);
    }
}

// What a time-critical thread starts, a thread or a process, begins in the
// normal class even when it sets nothing itself.
TEST(Platform, WhatATimeCriticalThreadStartsBeginsInTheNormalClass) {
    ScopedEnv env("TAVRIX_REALTIME_PRIORITY", nullptr);
    bool raised = false;
    int ownPolicy = -1;
    int startedPolicy = -1;
    std::thread([&] {
        raised = Utils::setCurrentThreadTimeCritical();
        ownPolicy = currentSchedulingPolicy();
        // A new thread normally inherits the scheduling of the one that creates it, so without a
        // reset this would read SCHED_FIFO.
        std::thread([&] { startedPolicy = currentSchedulingPolicy(); }).join();
    }).join();
    if (!raised) GTEST_SKIP() << "real-time scheduling refused here";
    EXPECT_EQ(ownPolicy, SCHED_FIFO);
    EXPECT_EQ(startedPolicy, SCHED_OTHER);
}

// A command started from a real-time thread (a host's, which sets no reset
// flag) runs in the normal class: field 41 of its /proc stat is 0.
TEST(Platform, AShellCommandRunsInTheNormalClassWhateverStartsIt) {
    std::string output;
    const bool ran = runOnRealTimeThread([&] {
        ShellProcess process;
        // /proc/self is the cut process itself. Its name holds no space, so splitting at spaces
        // counts the fields rightly. A failed assertion leaves only the lambda; the output then
        // stays empty and the last comparison fails as well.
        ASSERT_EQ(process.start("cut -d' ' -f41 /proc/self/stat"), ShellProcess::kStarted);
        char buffer[64];
        ssize_t n = 0;
        while ((n = process.readOutput(buffer, sizeof buffer, 20000)) > 0) output.append(buffer, static_cast<size_t>(n));
    });
    if (!ran) GTEST_SKIP() << "real-time scheduling refused here";
    EXPECT_EQ(output, "0\n");
}

TEST(Platform, Queries) {
    EXPECT_GT(Utils::hardwareConcurrency(), 0);
    EXPECT_EQ(Utils::processId(), getpid());
    EXPECT_EQ(Utils::maxFileDescriptors(), 1024);
}
