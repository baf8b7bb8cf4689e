/*
 * Checks how long Utils::runCommand takes when a command overruns its limit or leaves a child
 * behind. The time-out test has the shell write its own process id to a file, then uses that id to
 * look for an unreaped child and for group members still running in /proc. The other test shows
 * that the result follows the shell's exit and not the closing of the output.
 */
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/stopwatch.h"
#include "foundation/utils_command.h"
#include "support/recording_logger.h"

namespace {

// Processes of the group that still run (zombies waiting for their reaper do not count).
int liveMembersOfGroup(pid_t pgid) {
    int live = 0;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        // Differs from 0, so the caller keeps trying and its final check fails instead of passing
        // unseen.
        return -1;
    }
    while (dirent *e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') {
            continue;
        }
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The program name stands in parentheses and may itself hold spaces or brackets, so the
        // fields are counted from the last one.
        size_t close = text.rfind(')');
        // A process that ended after readdir saw it leaves no text to parse.
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        int ppid = 0;
        int group = 0;
        if (sscanf(text.c_str() + close + 1, " %c %d %d", &state, &ppid, &group) == 3 && group == pgid &&
            state != 'Z') {
            ++live;
        }
    }
    closedir(proc);
    return live;
}

TEST(RunCommandTiming, TimeOutKillsTheWholeGroupAndReapsIt) {
    char pidFile[] = "/tmp/tavrix-cmd-pid-XXXXXX";
    int fd = mkstemp(pidFile);
    ASSERT_GE(fd, 0);
    close(fd);
    // One sleep runs in the background and one in the foreground, so killing the shell alone would
    // leave processes behind.
    std::string command = std::string("echo $$ > ") + pidFile + "; echo early; sleep 30 & sleep 30";

    RecordingLogger logger;
    int32_t status = 0;
    Utils::Stopwatch watch;
    std::string out = Utils::runCommand(&logger, "T", command.c_str(), 1000, &status);
    double ms = watch.elapsedMs();

    EXPECT_EQ(out, "");  // what came before the time-out is dropped
    EXPECT_EQ(status, -1);
    EXPECT_GE(ms, 1000.0);
    EXPECT_LE(ms, 1300.0);
    EXPECT_TRUE(logger.contains(kLogError, "T", "command '" + command + "' timed out"));

    pid_t shell = 0;
    {
        std::ifstream in(pidFile);
        in >> shell;
    }
    unlink(pidFile);
    ASSERT_GT(shell, 0);
    // Our child was reaped: no zombie of ours is left.
    EXPECT_EQ(waitpid(shell, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // SIGKILL is immediate, but the kernel may take a moment to tear the
    // processes down.
    int live = -1;
    for (int i = 0; i < 200 && live != 0; ++i) {
        // The shell's id serves as group id, which holds only if the shell leads its own group.
        live = liveMembersOfGroup(shell);
        if (live != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(live, 0);
}

TEST(RunCommandTiming, BackgroundChildHoldingTheOutputDoesNotDelayTheResult) {
    Utils::Stopwatch watch;
    EXPECT_EQ(Utils::runCommand(nullptr, "T", "sleep 3 & echo hi", 20000), "hi\n");
    // The background sleep keeps the output open for 3 seconds, so waiting for end of file would
    // exceed this bound.
    EXPECT_LT(watch.elapsedMs(), 2000.0);
}

}  // namespace
