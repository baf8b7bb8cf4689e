/*
 * Checks a lock that is a file named after the mark, in a directory the caller chooses. The
 * fixture gives each test a fresh root under /tmp, and its acquire helper passes the directory and
 * collects the error text. One test follows the mark between several lock objects; another
 * arranges directories and files that must make acquire fail. Cleanup works by path, so it copes
 * with whatever a test left there.
 */
#include "platform/machine_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

class MachineLockTest : public testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/tavrix-lock-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
        // Only named here, not created, so that a test can make it a directory, a link or nothing.
        primary_ = root_ + "/primary";
        // The process id keeps the names of test runs going on at the same time apart.
        name_ = "tavrix-test-" + std::to_string(getpid());
    }
    // Files go before their directories, since rmdir removes only empty ones. Calls that find
    // nothing fail harmlessly.
    void TearDown() override {
        unlink((primary_ + "/" + name_ + ".lock").c_str());
        unlink((primary_ + "/other.lock").c_str());
        unlink(primary_.c_str());  // when a test made it a link
        rmdir(primary_.c_str());
        unlink((root_ + "/elsewhere").c_str());
        rmdir((root_ + "/elsewhere").c_str());
        rmdir(root_.c_str());
    }

    MachineLock::Result acquire(MachineLock &lock, const std::string &name) {
        return lock.acquire(name, primary_, error_);
    }

    std::string root_;
    std::string primary_;
    std::string name_;
    std::string error_;
};

TEST_F(MachineLockTest, OneHolderAtATime) {
    ASSERT_EQ(mkdir(primary_.c_str(), 0755), 0);
    MachineLock a;
    // Both objects live in one process, so the lock must also exclude a second holder there, which
    // a per-process fcntl record lock would not do.
    MachineLock b;
    ASSERT_EQ(acquire(a, "Global\\" + name_), MachineLock::kAcquired) << error_;
    EXPECT_TRUE(a.isHeld());
    EXPECT_EQ(a.path(), primary_ + "/" + name_ + ".lock");

    // Nobody else may open the file, so nobody else can hold the mark.
    struct stat st;
    ASSERT_EQ(lstat(a.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (geteuid() == 0) {
        pid_t pid = fork();
        if (pid == 0) {
            // The group must change first: after setuid the child no longer has the privilege to
            // do it.
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(2);
            }
            // _exit ends the forked child without running the test program's exit handlers or
            // flushing its copied buffers. Status 0 means the open failed, 1 that it succeeded.
            _exit(open(a.path().c_str(), O_RDONLY | O_CLOEXEC) < 0 ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user opened the lock file";
    }

    // The namespace prefix does not change the mark.
    EXPECT_EQ(acquire(b, name_), MachineLock::kHeldElsewhere);
    EXPECT_FALSE(b.isHeld());
    EXPECT_TRUE(b.path().empty());
    EXPECT_EQ(acquire(b, "other"), MachineLock::kAcquired);

    a.release();
    EXPECT_FALSE(a.isHeld());
    EXPECT_TRUE(a.path().empty());
    EXPECT_EQ(acquire(b, name_), MachineLock::kAcquired);  // b gives up "other" first
    // Succeeds only because b let go of "other" when it took the new name.
    MachineLock c;
    EXPECT_EQ(acquire(c, "other"), MachineLock::kAcquired);
}

TEST_F(MachineLockTest, InvalidNamesFail) {
    MachineLock lock;
    for (const char *name : {"", "Global\\", "a/b", "..", "Global\\a\\b"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(acquire(lock, name), MachineLock::kFailed);
        EXPECT_FALSE(error_.empty());
    }
}

TEST_F(MachineLockTest, RefusesWhatOthersCouldHaveTamperedWith) {
    struct Case {
        const char *what;
        bool needsRoot;
        std::function<void()> arrange;
    };
    // Must match the path acquire builds, or the file cases would arrange a file the lock never
    // looks at.
    const std::string file = primary_ + "/" + name_ + ".lock";
    const Case cases[] = {
        {"directory writable by others", false,
         [&] {
             mkdir(primary_.c_str(), 0755);
             // A separate chmod, because the umask applies to mkdir: with 022, asking for 0777
             // would give 0755.
             chmod(primary_.c_str(), 0777);
         }},
        {"directory is a link", false,
         [&] {
             mkdir((root_ + "/elsewhere").c_str(), 0755);
             symlink((root_ + "/elsewhere").c_str(), primary_.c_str());
         }},
        {"directory missing", false, [] {}},
        {"file readable by others", false,
         [&] {
             mkdir(primary_.c_str(), 0755);
             close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
             chmod(file.c_str(), 0644);
         }},
        {"file writable by group", false,
         [&] {
             mkdir(primary_.c_str(), 0755);
             close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
             chmod(file.c_str(), 0664);
         }},
        {"file is a link", false,
         [&] {
             mkdir(primary_.c_str(), 0755);
             symlink("/etc/hostname", file.c_str());
         }},
        {"directory owned by another user", true,
         [&] {
             mkdir(primary_.c_str(), 0755);
             // A failed ASSERT inside a lambda returns from the lambda only, so the loop still
             // goes on to acquire.
             ASSERT_EQ(chown(primary_.c_str(), 65534, 65534), 0);
         }},
        {"file owned by another user", true,
         [&] {
             mkdir(primary_.c_str(), 0755);
             close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
             ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) {
            continue;  // only root can give files away
        }
        c.arrange();
        MachineLock lock;
        EXPECT_EQ(acquire(lock, name_), MachineLock::kFailed);
        EXPECT_FALSE(lock.isHeld());
        EXPECT_FALSE(error_.empty());
        // Each case needs an empty root. When primary_ is a link, this path leads through it into
        // elsewhere, so it is cleared before the link goes. The unlink of primary_ fails on a real
        // directory, which rmdir then removes.
        unlink(file.c_str());
        unlink(primary_.c_str());
        rmdir(primary_.c_str());
        rmdir((root_ + "/elsewhere").c_str());
    }
}

}  // namespace
