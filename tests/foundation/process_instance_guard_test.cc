/*
 * Tests the guard that lets one holder at a time own a mark, kept as a lock file in a runtime
 * directory. acquire gives 0 when the mark is taken, 1 when another holder has it and 2 when no
 * directory can be used. The fixture points its guards at a private directory and can fork a
 * second process that competes for the same mark and is steered by single bytes over pipes. The
 * other tests set up folders with a wrong owner or mode and check the log and the failure cause.
 */
#include "foundation/process_instance_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/recording_logger.h"

namespace {

TEST(ProcessInstanceGuard, NamesKeepOnlySafeCharacters) {
    EXPECT_EQ(ProcessInstanceGuard::sanitise("ZVT.XBS"), "ZVT_XBS");
    // Characters are replaced byte by byte: the space, the four punctuation marks and the two
    // bytes of one UTF-8 letter give seven underscores.
    EXPECT_EQ(ProcessInstanceGuard::sanitise("aZ09-_ ./\\:\xC3\xA9"), "aZ09-_" "_______");
    EXPECT_EQ(ProcessInstanceGuard::buildName("ZVT.XBS", "AB12"), "Global\\ZVT_XBS_AB12");
    // Empty parts are not refused; the prefix and the joining underscore remain.
    EXPECT_EQ(ProcessInstanceGuard::buildName("", ""), "Global\\_");
}

// Keeps its marks in a private directory of its own, so that the tests never
// touch the machine's runtime directory.
class GuardTest : public testing::Test {
protected:
    void SetUp() override {
        // The dot matters: sanitise replaces it, and the test with two similar keys depends on
        // that.
        key_ = "TEST." + std::to_string(getpid());
        char templ[] = "/tmp/tavrix-guard-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        privateDir_ = templ;
    }
    void TearDown() override {
        // rmdir refuses a directory that still holds a file, so the lock file has to go first. Its
        // name is empty if the test never called remember.
        if (!lockFile_.empty()) {
            unlink(lockFile_.c_str());
        }
        rmdir(privateDir_.c_str());
    }
    // Has to run before acquire, in the forked child as well. The second string is a label that
    // appears in the log texts.
    void prepare(ProcessInstanceGuard &guard) { guard.setRuntimeDirectories({{privateDir_, "test"}}); }
    int32_t acquire(ProcessInstanceGuard &guard, const std::string &key) {
        prepare(guard);
        int32_t r = guard.acquire("ZVT.XBS", key);
        return r;
    }
    void remember(const ProcessInstanceGuard &) {
        // substr(7) drops the seven characters of the "Global\" prefix, which is not part of the
        // file name. For the key TEST.42 the file is ZVT_XBS_TEST_42.lock.
        lockFile_ = privateDir_ + "/" + ProcessInstanceGuard::buildName("ZVT.XBS", key_).substr(7) + ".lock";
    }

    // A second process that takes the mark, reports the result on a pipe and
    // holds it until told to release (or killed).
    struct Holder {
        pid_t pid = -1;
        int toChild = -1;
        int fromChild = -1;
    };
    // If a pipe or the fork fails, pid is -1, so callers check it before they use the pipes.
    Holder startHolder() {
        int down[2];
        int up[2];
        Holder h;
        if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) {
            return h;
        }
        pid_t pid = fork();
        if (pid == 0) {
            // Each side closes the pipe ends it does not use. If the child kept its copy of the
            // write end, its read would never see the end of the pipe when the parent closes its
            // own.
            close(down[1]);
            close(up[0]);
            ProcessInstanceGuard guard;
            prepare(guard);
            // The result travels as one digit, so 0, 1 and 2 arrive as '0', '1' and '2'.
            char r = static_cast<char>('0' + guard.acquire("ZVT.XBS", key_));
            (void)!write(up[1], &r, 1);
            char command = 0;
            // The child holds the mark while it waits here. After an 'r' it releases, answers and
            // then waits again, so it is still alive when the parent acquires: the parent's
            // success is due to the release and not to the end of the process. A closed pipe ends
            // the child without a release.
            if (read(down[0], &command, 1) == 1 && command == 'r') {
                guard.release();
                (void)!write(up[1], "r", 1);
                (void)!read(down[0], &command, 1);
            }
            // _exit leaves without running destructors or the exit handlers that the child
            // inherited from the test program.
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        h.pid = pid;
        h.toChild = down[1];
        h.fromChild = up[0];
        return h;
    }
    char readFrom(const Holder &h) {
        char c = 0;
        // '?' stands for a closed pipe or an error and cannot be mistaken for a digit or for 'r'.
        return read(h.fromChild, &c, 1) == 1 ? c : '?';
    }
    void finish(Holder &h) {
        // The pipe is closed before the wait, because a child that is still waiting for a command
        // ends when it closes. In the other order both processes would wait for each other.
        close(h.toChild);
        close(h.fromChild);
        waitpid(h.pid, nullptr, 0);
    }

    std::string key_;
    std::string privateDir_;
    std::string lockFile_;
};

TEST_F(GuardTest, SecondProcessIsRefusedUntilTheFirstReleases) {
    Holder holder = startHolder();
    ASSERT_GT(holder.pid, 0);
    ASSERT_EQ(readFrom(holder), '0');

    ProcessInstanceGuard guard;
    // Being refused is a normal outcome and not an error: nothing is owned and the error text is
    // empty, but the key that was asked for is kept.
    EXPECT_EQ(acquire(guard, key_), 1);
    EXPECT_FALSE(guard.isOwned());
    EXPECT_EQ(guard.getMutexName(), "");
    EXPECT_EQ(guard.getLastError(), "");
    EXPECT_EQ(guard.getInstanceKey(), key_);

    ASSERT_EQ(write(holder.toChild, "r", 1), 1);
    ASSERT_EQ(readFrom(holder), 'r');
    EXPECT_EQ(acquire(guard, key_), 0);
    EXPECT_TRUE(guard.isOwned());
    EXPECT_EQ(guard.getMutexName(), "Global\\ZVT_XBS_" + ProcessInstanceGuard::sanitise(key_));
    remember(guard);
    finish(holder);
}

TEST_F(GuardTest, KilledHolderLeavesNoMark) {
    Holder holder = startHolder();
    ASSERT_GT(holder.pid, 0);
    ASSERT_EQ(readFrom(holder), '0');
    ProcessInstanceGuard guard;
    EXPECT_EQ(acquire(guard, key_), 1);
    // SIGKILL leaves the child no chance to clean up, so the next acquire shows that a mark does
    // not outlive its process. finish waits for the child's end first; without that the mark could
    // still be held.
    kill(holder.pid, SIGKILL);
    finish(holder);
    EXPECT_EQ(acquire(guard, key_), 0);
    remember(guard);

    // And now the other way round: the child is refused while we hold it.
    Holder second = startHolder();
    ASSERT_GT(second.pid, 0);
    EXPECT_EQ(readFrom(second), '1');
    finish(second);
}

TEST_F(GuardTest, KeysThatSanitiseAlikeExcludeEachOther) {
    ProcessInstanceGuard a;
    ProcessInstanceGuard b;
    EXPECT_EQ(acquire(a, key_), 0);
    std::string similar = key_;
    similar[4] = ' ';  // the "." of "TEST."
    // Exclusion also works between two guards in the same process. "TEST.42" and "TEST 42" both
    // become "TEST_42", so the second guard gets 1.
    EXPECT_EQ(acquire(b, similar), 1);
    remember(a);
}

TEST_F(GuardTest, AcquireTwiceAndReleaseClearTheState) {
    ProcessInstanceGuard guard;
    EXPECT_EQ(acquire(guard, key_), 0);
    // A guard that already owns the mark gets 0 again and is not refused by its own lock.
    EXPECT_EQ(acquire(guard, key_), 0);
    EXPECT_TRUE(guard.isOwned());
    remember(guard);
    guard.release();
    EXPECT_FALSE(guard.isOwned());
    EXPECT_EQ(guard.getMutexName(), "");
    // Release clears the key too, unlike a refused acquire, which keeps it.
    EXPECT_EQ(guard.getInstanceKey(), "");
    guard.release();  // holding nothing: only clears
    ProcessInstanceGuard other;
    EXPECT_EQ(acquire(other, key_), 0);
}

TEST(ProcessInstanceGuard, UnsafeLockDirectoryFails) {
    char templ[] = "/tmp/tavrix-guard-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    // mkdtemp creates the directory for its owner alone, so the mode has to be widened to get one
    // that other users can write to.
    ASSERT_EQ(chmod(templ, 0777), 0);
    RecordingLogger logger;
    logger.install();
    ProcessInstanceGuard guard;
    guard.setRuntimeDirectories({{templ, "test"}});
    EXPECT_EQ(guard.acquire("ZVT.XBS", "K"), 2);
    // This text does not say why the acquire failed; the reason is in the log lines checked below.
    EXPECT_EQ(guard.getLastError(), "CreateMutexA() failed");
    EXPECT_FALSE(guard.isOwned());
    EXPECT_TRUE(logger.contains(kLogWarning, "Utils",
                                "instance mark: test directory '" + std::string(templ) +
                                    "' not used: writable by other users"));
    // The folder is named once, and the error line says what to do instead of
    // naming it again.
    EXPECT_EQ(logger.linesContaining(templ).size(), 1u);
    const auto errors = logger.linesContaining(
        "cannot take the instance mark 'Global\\ZVT_XBS_K': no runtime folder will do (each is named above): ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, kLogError);
    EXPECT_NE(errors[0].text.find("those folders"), std::string::npos) << errors[0].text;
    rmdir(templ);
}

// Another user made the only folder first: the start fails, and the cause
// says whose folder it is and how to get past it.
TEST(ProcessInstanceGuard, AFolderOfAnotherUserIsNamedWithTheWayOut) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give a folder away";
    }
    char templ[] = "/tmp/tavrix-guard-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string squatted = std::string(templ) + "/tavrix-0";
    ASSERT_EQ(mkdir(squatted.c_str(), 0755), 0);
    // The owner has to be someone other than the caller, who is root here. Mode 0755 lets no other
    // user write, so the owner alone is the reason for passing the folder over.
    ASSERT_EQ(chown(squatted.c_str(), 65534, 65534), 0);
    ProcessInstanceGuard guard;
    guard.setRuntimeDirectories({{squatted, "private fallback"}});
    EXPECT_EQ(guard.acquire("ZVT.XBS", "K"), 2);
    const std::string cause = guard.getFailureCause();
    EXPECT_NE(cause.find("private fallback directory '" + squatted + "' not used: owned by uid 65534, mode 0755"),
              std::string::npos)
        << cause;
    EXPECT_NE(cause.find("remove those folders"), std::string::npos) << cause;
    // Nothing is held at this point, yet release still clears the stored cause.
    guard.release();
    EXPECT_EQ(guard.getFailureCause(), "");
    rmdir(squatted.c_str());
    rmdir(templ);
}

// Another user made the folder first: the guard says so and keeps its mark in
// a private folder instead of refusing to start.
TEST(ProcessInstanceGuard, FolderOfAnotherUserIsPassedOver) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give a folder away";
    }
    char templ[] = "/tmp/tavrix-guard-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string root = templ;
    const std::string squatted = root + "/squatted";
    const std::string own = root + "/own";
    ASSERT_EQ(mkdir(squatted.c_str(), 0755), 0);
    ASSERT_EQ(chown(squatted.c_str(), 65534, 65534), 0);
    RecordingLogger logger;
    logger.install();
    ProcessInstanceGuard guard;
    // The directories are tried in the order given. The second does not exist yet, so acquire has
    // to create it.
    guard.setRuntimeDirectories({{squatted, "machine"}, {own, "private fallback"}});
    EXPECT_EQ(guard.acquire("ZVT.XBS", "K"), 0) << guard.getLastError();
    EXPECT_TRUE(guard.isOwned());
    EXPECT_EQ(guard.getRuntimeDirectory(), own);
    EXPECT_TRUE(logger.contains(kLogWarning, "Utils",
                                "instance mark: machine directory '" + squatted +
                                    "' not used: owned by uid 65534, mode 0755"));
    EXPECT_TRUE(logger.contains(kLogInfo, "Utils",
                                "instance mark 'Global\\ZVT_XBS_K' kept in the private fallback directory '" + own +
                                    "'"));
    guard.release();
    EXPECT_EQ(guard.getRuntimeDirectory(), "");
    // The clean-up goes from the inside out, because rmdir removes a directory only when it is
    // empty.
    unlink((own + "/ZVT_XBS_K.lock").c_str());
    rmdir(own.c_str());
    rmdir(squatted.c_str());
    rmdir(root.c_str());
}

}  // namespace
