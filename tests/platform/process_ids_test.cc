/*
 * Holds the platform's thread and process ids against the kernel's, on the main thread, on a
 * second one and in a forked child, where ids cached by the parent would be wrong.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/platform.h"

namespace {

TEST(ProcessIds, MatchTheKernelsOnEveryThread) {
    EXPECT_EQ(platformCurrentThreadId(), static_cast<uint32_t>(syscall(SYS_gettid)));
    EXPECT_EQ(Utils::processId(), static_cast<int32_t>(getpid()));
    uint32_t mainId = platformCurrentThreadId();
    std::thread([mainId] {
        EXPECT_EQ(platformCurrentThreadId(), static_cast<uint32_t>(syscall(SYS_gettid)));
        EXPECT_NE(platformCurrentThreadId(), mainId);
    }).join();
}

TEST(ProcessIds, AForkedChildSeesItsOwnIds) {
    // Fill the caches in the parent first.
    platformCurrentThreadId();
    Utils::processId();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = platformCurrentThreadId() == static_cast<uint32_t>(syscall(SYS_gettid)) &&
                  Utils::processId() == static_cast<int32_t>(getpid());
        // The child is a copy of the test runner: _exit keeps it from running further tests or
        // exit handlers, and the status carries its verdict.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
