// The whole-file reader's bound on what it reads and on the memory it takes,
// against files that read longer than their size says.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/regular_file.h"
#include "support/io_counts.h"
#include "support/opener_fixtures.h"
#include "support/returned_in_time.h"
#include "support/test_certificates.h"

namespace {

// What reading /proc/thread-self/io itself adds to a measure, at most.
constexpr uint64_t kMeasureBytes = 4096;

// A program whose /proc/<pid>/environ holds `length` known bytes: a file
// whose size reads 0 and which reads longer than any first buffer.
class ProcessWithEnvironment {
public:
    explicit ProcessWithEnvironment(size_t variables) {
        for (size_t i = 0; i < variables; ++i) {
            texts_.push_back("V" + std::to_string(i) + "=" + std::string(100000, 'a' + static_cast<char>(i % 26)));
        }
        std::vector<char *> environment;
        for (std::string &text : texts_) {
            environment.push_back(text.data());
            expected_ += text;
            expected_ += '\0';
        }
        environment.push_back(nullptr);
        char sleep[] = "sleep";
        char seconds[] = "600";
        char *arguments[] = {sleep, seconds, nullptr};
        if (posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, arguments, environment.data()) != 0) pid_ = -1;
    }
    ~ProcessWithEnvironment() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Started, and its environment readable: posix_spawn may return before
    // the program's own memory holds it.
    bool started() const {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pid_ > 0 && std::chrono::steady_clock::now() < giveUp) {
            std::ifstream environ(path());
            const std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
            if (text == expected_) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string path() const { return "/proc/" + std::to_string(pid_) + "/environ"; }
    const std::string &expected() const { return expected_; }

private:
    pid_t pid_ = -1;
    std::vector<std::string> texts_;
    std::string expected_;
};

TEST(RegularFileReadTest, AFileLongerThanItsSizeSaysIsReadWholeInABufferNoLargerThanTheBound) {
    ProcessWithEnvironment program(2);
    ASSERT_TRUE(program.started());
    const uint64_t length = program.expected().size();
    struct Case {
        const char *what;
        uint64_t bound;
        RegularFileReadError error;
    };
    const Case cases[] = {
        {"exactly the bound", length, RegularFileReadError::none},
        {"well within the bound", length * 8, RegularFileReadError::none},
        {"past the bound", length / 2, RegularFileReadError::grewPastBound},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes;
        const uint64_t before = bytesReadByThisThread();
        const RegularFileRead read = platformReadRegularFile(program.path().c_str(), c.bound, bytes);
        const uint64_t taken = bytesReadByThisThread() - before;
        EXPECT_EQ(read.error, c.error) << read.reason();
        EXPECT_EQ(read.size, 0u);
        EXPECT_LE(taken, c.bound + 1 + kMeasureBytes);
        if (c.error == RegularFileReadError::none) {
            EXPECT_EQ(bytes, program.expected());
            // The buffer grew to hold it, never past the bound and one byte
            // (not to the string's own doubling).
            EXPECT_LE(bytes.capacity(), c.bound + 1);
        } else {
            EXPECT_EQ(read.reason(),
                      "it grew past the limit of " + std::to_string(c.bound) + " bytes while it was read");
            EXPECT_GE(taken, c.bound + 1);
            EXPECT_TRUE(bytes.empty());
        }
    }
}

TEST(RegularFileReadTest, TheLargestBoundReadsAFileWhole) {
    ScopedTempDir directory;
    const std::string path = directory.file("document.json");
    ASSERT_TRUE(writeTextFile(path, "{\"a\":1}"));
    std::string bytes;
    const RegularFileRead read = platformReadRegularFile(path.c_str(), UINT64_MAX, bytes);
    EXPECT_TRUE(read.ok()) << read.reason();
    EXPECT_EQ(bytes, "{\"a\":1}");
}

// What the name leads to is looked at before the open: something that is not
// a regular file is refused without being opened, as a driver may act on an
// open itself. A FIFO shows it: a program blocked opening its other end is
// let through by any open of this end, which none of the openers may make.
TEST(RegularFileOpenTest, WhatIsNoRegularFileIsRefusedWithoutBeingOpened) {
    const struct {
        const char *what;
        RegularFileAccess access;
        int otherEnd;  // how the program blocked on the FIFO opens it
    } cases[] = {
        {"to read, a program waiting to write", RegularFileAccess::read, O_WRONLY},
        {"to write, a program waiting to read", RegularFileAccess::writeTruncate, O_RDONLY},
        {"to append, a program waiting to read", RegularFileAccess::writeAppend, O_RDONLY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempDir directory;
        const std::string path = directory.file("pipe");
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        std::atomic<bool> otherEndOpened{false};
        std::thread program([&] {
            const int fd = ::open(path.c_str(), c.otherEnd | O_CLOEXEC);
            otherEndOpened = true;
            if (fd >= 0) ::close(fd);
        });
        // However long the program has been waiting in its open by then,
        // none of these opens lets it through.
        for (int attempt = 0; attempt < 200; ++attempt) {
            const RegularFileOpen opened = platformOpenRegularFile(path.c_str(), c.access);
            EXPECT_FALSE(opened.ok());
            EXPECT_EQ(opened.reason(), "it is a FIFO (named pipe), not a regular file");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_FALSE(otherEndOpened.load()) << "the opener opened the FIFO";
        // Lets the program go: this end opened and closed until it is through.
        const int release = c.otherEnd == O_WRONLY ? O_RDONLY : O_WRONLY;
        while (!otherEndOpened.load()) {
            const int fd = ::open(path.c_str(), release | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        program.join();
    }
}

// The judge without an open descriptor gives the opener's verdict and the
// size bound's, and keeps nothing open.
TEST(RegularFileJudgeTest, GivesTheOpenersVerdictAndTheBoundsWithoutKeepingTheFile) {
    ScopedTempDir directory;
    const std::string small = directory.file("small");
    ASSERT_TRUE(writeTextFile(small, "12345"));
    const std::string pipe = directory.file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const struct {
        std::string path;
        uint64_t bound;
        bool ok;
        bool missing;
        const char *reason;
    } cases[] = {
        {small, 5, true, false, ""},
        {small, 4, false, false, "it holds 5 bytes, more than the limit of 4"},
        {directory.file("absent"), 5, false, true, "no such file"},
        {pipe, 5, false, false, "it is a FIFO (named pipe), not a regular file"},
        {directory.path(), 5, false, false, "it is a directory"},
    };
    const int before = ::dup(0);
    ASSERT_GE(before, 0);
    ::close(before);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const RegularFileJudgement judged = platformJudgeRegularFile(c.path.c_str(), c.bound);
        EXPECT_EQ(judged.ok(), c.ok);
        EXPECT_EQ(judged.missing(), c.missing);
        EXPECT_EQ(judged.reason(), c.reason);
    }
    // The lowest free descriptor is the one free before: nothing left open.
    const int after = ::dup(0);
    EXPECT_EQ(after, before);
    if (after >= 0) ::close(after);
}

// The rule on links in shared folders, for every access: a link in a sticky
// folder that every user may write is followed only when it belongs to this
// process's user or to the folder's owner, wherever it stands on the path,
// whatever fs.protected_symlinks says; elsewhere a link is followed.
TEST(RegularFileOpenTest, ALinkInASharedFolderIsFollowedOnlyWhenItsOwnerMayBeTrusted) {
    const RegularFileAccess accesses[] = {RegularFileAccess::read, RegularFileAccess::writeTruncate,
                                          RegularFileAccess::writeAppend, RegularFileAccess::readWrite};
    const uid_t self = ::geteuid();
    const struct {
        const char *what;
        uid_t folderOwner;
        mode_t folderMode;
        uid_t linkOwner;
        bool throughFolder;  // the link names the folder the file is in
        bool followed;
    } cases[] = {
        {"another user's link to the file", self, 01777, kAnotherUser, false, false},
        {"another user's link to its folder", self, 01777, kAnotherUser, true, false},
        {"this user's own link", self, 01777, self, false, true},
        {"the folder owner's link", kAnotherUser, 01777, kAnotherUser, false, true},
        {"another user's link where only its owner writes", self, 0755, kAnotherUser, false, true},
        {"another user's link in a sticky folder its group writes", self, 01775, kAnotherUser, false, true},
    };
    for (const auto &c : cases) {
        for (RegularFileAccess access : accesses) {
            SCOPED_TRACE(std::string(c.what) + ", access " + std::to_string(static_cast<int>(access)));
            ScopedTempDir directory;
            const std::string target = directory.file("target");
            ASSERT_TRUE(writeTextFile(target, "kept"));
            SharedStickyFolder shared;
            ASSERT_TRUE(shared.made());
            ASSERT_EQ(::chmod(shared.path().c_str(), c.folderMode), 0);
            if (!plantLink(shared.file("link"), c.throughFolder ? directory.path() : target, c.linkOwner) ||
                ::chown(shared.path().c_str(), c.folderOwner, static_cast<gid_t>(-1)) != 0) {
                GTEST_SKIP() << "planting another user's link needs root";
            }
            const std::string path = shared.file(c.throughFolder ? "link/target" : "link");
            const RegularFileOpen opened = platformOpenRegularFile(path.c_str(), access);
            EXPECT_EQ(opened.ok(), c.followed) << opened.reason();
            if (opened.ok()) ::close(opened.fd);
            if (!c.followed) {
                EXPECT_EQ(opened.systemError, EACCES);
                EXPECT_EQ(opened.reason().rfind("the link '" + shared.file("link") + "' is owned by uid 65534", 0), 0u)
                    << opened.reason();
            }
            std::ifstream kept(target);
            const std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
            EXPECT_EQ(text, c.followed && access == RegularFileAccess::writeTruncate ? "" : "kept");
        }
    }
}

// A file whose read waits for what the system will give it (a tracing pipe
// here, kmsg elsewhere) holds the whole-file reader no longer than its wait
// bound. tracefs is mounted for the case, in a folder of its own.
TEST(RegularFileReadTest, AFileWhoseReadWaitsIsRefusedAfterTheWaitBound) {
    ScopedTempDir directory;
    if (::mount("nodev", directory.path().c_str(), "tracefs", 0, nullptr) != 0) {
        GTEST_SKIP() << "tracefs cannot be mounted here: " << std::strerror(errno);
    }
    const std::string pipe = directory.file("trace_pipe");
    const auto read = returnedInTime<RegularFileRead>(
        [pipe] {
            std::string bytes;
            return platformReadRegularFile(pipe.c_str(), kMaxWholeFileBytes, bytes, 100);
        },
        {}, std::chrono::seconds(30));
    ::umount2(directory.path().c_str(), MNT_DETACH);
    ASSERT_TRUE(read.has_value()) << "the read waited for the pipe";
    EXPECT_EQ(read->error, RegularFileReadError::waitedPastBound);
    EXPECT_EQ(read->reason(), "its read waited past the limit of 100 ms");
}

}  // namespace
