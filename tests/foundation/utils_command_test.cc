/*
 * Runs real shell commands through Utils::runCommand and compares the returned text, the exit
 * status and the logged lines. Failures are told apart by where they show: a command that ran
 * reports through its status, while one that could not be started gives empty text and an error
 * line. Log lines are caught by a recording logger, either passed in or installed for the process.
 * The remaining tests look at what the child inherits and at output too large to sit in a pipe.
 */
#include "foundation/utils_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "support/recording_logger.h"
#include "support/scoped_env.h"

namespace {

constexpr uint64_t kGenerousMs = 20000;

TEST(RunCommand, CollectsOutputAndExitStatus) {
    struct Case {
        const char *command;
        std::string output;
        int32_t status;
    };
    // Both output streams come back as one text in the order written, and that text ends at the
    // first zero byte. Death by a signal is reported as 128 plus its number, so SIGTERM (15) gives
    // 143.
    const Case cases[] = {
        {"echo a; echo b >&2", "a\nb\n", 0},
        {"printf 'a\\0b'", "a", 0},
        {"echo partial; exit 3", "partial\n", 3},
        {"printf x; kill -TERM $$", "x", 128 + SIGTERM},
        // Standard input is /dev/null, so a reader ends at once.
        {"cat; echo done", "done\n", 0},
        {"", "", 0},
    };
    RecordingLogger logger;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        // A value no case expects, so a run that leaves the status unwritten fails.
        int32_t status = 99;
        EXPECT_EQ(Utils::runCommand(&logger, "T", c.command, kGenerousMs, &status), c.output);
        EXPECT_EQ(status, c.status);
    }
    EXPECT_TRUE(logger.lines().empty());
}

TEST(RunCommand, ProgramThatCannotStartIsAStartFailure) {
    char dir[] = "/tmp/tavrix-cmd-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string notExecutable = std::string(dir) + "/script";
    // Mode 0644 has no execute bit, so starting the file gives EACCES even for root.
    int fd = open(notExecutable.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "echo hi\n", 8), 8);
    close(fd);

    struct Case {
        std::string command;
        int err;
    };
    const Case cases[] = {{"nosuchprog", ENOENT}, {notExecutable, EACCES}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        RecordingLogger logger;
        int32_t status = 0;
        EXPECT_EQ(Utils::runCommand(&logger, "Tag", c.command.c_str(), kGenerousMs, &status), "");
        EXPECT_TRUE(logger.contains(kLogError, "Tag",
                                    "CreateProcessA() failed with error " + std::to_string(c.err) + " for '" +
                                        c.command + "'"));
        EXPECT_EQ(logger.lines().size(), 1u);
    }
    unlink(notExecutable.c_str());
    rmdir(dir);
}

TEST(RunCommand, UsesTheProcessLoggerWhenNoneIsGiven) {
    RecordingLogger logger;
    logger.install();
    EXPECT_EQ(Utils::runCommand(nullptr, "Tag", "nosuchprog", kGenerousMs), "");
    EXPECT_EQ(logger.count("CreateProcessA() failed with error 2 for 'nosuchprog'"), 1u);
}

TEST(RunCommand, InheritsEnvironmentButNoDescriptorsOrIgnoredSignals) {
    ScopedEnv env("TAVRIX_CMD_TEST", "value-1");
    EXPECT_EQ(Utils::runCommand(nullptr, "T", "printf %s \"$TAVRIX_CMD_TEST\"", kGenerousMs), "value-1");

    // Deliberately without close-on-exec, and above what the shell opens itself.
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    // F_DUPFD picks the lowest free number from 50 up and clears close-on-exec on the copy, so
    // only runCommand can keep it from the child.
    int leaked = fcntl(devNull, F_DUPFD, 50);
    close(devNull);
    ASSERT_GE(leaked, 50);
    std::string fds = Utils::runCommand(nullptr, "T", "for f in /proc/$$/fd/*; do echo ${f##*/}; done", kGenerousMs);
    close(leaked);
    EXPECT_NE(fds.find("0\n1\n"), std::string::npos) << fds;
    // The added leading newline makes the number match a whole line only: 50 is not found inside
    // 150.
    EXPECT_EQ(("\n" + fds).find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << fds;

    // This process ignores SIGPIPE; a pipeline in the command must still end
    // its writer quietly instead of printing a broken-pipe error.
    void (*old)(int) = signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(Utils::runCommand(nullptr, "T", "yes | head -n 1", kGenerousMs), "y\n");
    // The handler belongs to the whole process, so it is put back for later tests.
    signal(SIGPIPE, old);
}

TEST(RunCommand, LargeOutputIsReadWhileRunningAndCapped) {
    RecordingLogger logger;
    // A million bytes do not fit in a default Linux pipe. Waiting for the exit before reading
    // would leave the writer blocked until the time limit.
    std::string out = Utils::runCommand(&logger, "T", "head -c 1000000 /dev/zero | tr '\\0' x; echo end", kGenerousMs);
    EXPECT_EQ(out.size(), 1000004u);
    EXPECT_EQ(out.substr(out.size() - 4), "end\n");
    EXPECT_TRUE(logger.lines().empty());

    const char *big = "head -c 17000000 /dev/zero | tr '\\0' y";
    int32_t status = -1;
    out = Utils::runCommand(&logger, "T", big, kGenerousMs, &status);
    // 17000000 bytes are written and 16 * 1024 * 1024 = 16777216 are kept.
    EXPECT_EQ(out.size(), Utils::kMaxCommandOutputBytes);
    EXPECT_EQ(out.find_first_not_of('y'), std::string::npos);
    EXPECT_EQ(status, 0);  // the rest was read and dropped, so the writer finished
    EXPECT_TRUE(logger.contains(kLogWarning, "T",
                                std::string("command '") + big + "' output cut at 16777216 bytes"));
}

}  // namespace
