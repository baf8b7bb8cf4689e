/*
 * Checks how a runtime folder is picked from an ordered list of candidates. One test spoils the
 * first candidate on disk in a different way each round, then compares the folder choose() settles
 * on and the note it leaves about the one passed over. The other checks only the order and the
 * paths that defaultCandidates() builds from the environment and the user id. Both work under
 * root_, which is made new for each test and emptied by fixed leaf names, so a new leaf needs
 * adding to TearDown.
 */
#include "platform/runtime_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/scoped_env.h"

namespace {

class RuntimeDirectoryTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char templ[] = "/tmp/tavrix-rundir-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
    }
    void TearDown() override {
        // A leaf may be a file, a link or a folder, so both calls are tried and the one that does
        // not fit simply fails. The leaves go first because rmdir removes root_ only when it is
        // empty.
        for (const char *leaf : {"/first", "/second", "/elsewhere"}) {
            unlink((root_ + leaf).c_str());
            rmdir((root_ + leaf).c_str());
        }
        rmdir(root_.c_str());
    }
    std::string root_;
};

// A first choice that somebody else made, or could change, is passed over
// with a note saying what was found; the private second one is made and used.
TEST_F(RuntimeDirectoryTest, PassesOverWhatIsNotPrivate) {
    const std::string first = root_ + "/first";
    const std::string second = root_ + "/second";
    struct Case {
        const char *what;
        bool needsRoot;
        std::string path;
        std::function<void()> arrange;
        // Only the start of the reason; the note may go on after it.
        const char *found;
    };
    const Case cases[] = {
        {"owned by another user", true, first,
         [&] {
             mkdir(first.c_str(), 0700);
             ASSERT_EQ(chown(first.c_str(), 65534, 65534), 0);
         },
         "owned by uid 65534"},
        {"writable by others", false, first,
         [&] {
             mkdir(first.c_str(), 0700);
             // A separate chmod, because mkdir's mode is cut by the umask: under 022 a request for
             // 0777 would give 0755 and the case would test nothing.
             chmod(first.c_str(), 0777);
         },
         "writable by other users"},
        {"a symbolic link", false, first,
         [&] {
             mkdir((root_ + "/elsewhere").c_str(), 0700);
             symlink((root_ + "/elsewhere").c_str(), first.c_str());
         },
         "a symbolic link"},
        {"a file", false, first, [&] { close(open(first.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); },
         "not a directory"},
        {"cannot be made", false, root_ + "/missing/first", [] {}, "cannot be created"},
        {"relative", false, "relative/first", [] {}, "not an absolute path"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) {
            continue;  // only root can give a folder away
        }
        c.arrange();
        std::vector<RuntimeDirectory::Candidate> candidates = {{c.path, "machine"}, {second, "private fallback"}};
        std::vector<std::string> notes;
        const RuntimeDirectory::Candidate *chosen = RuntimeDirectory::choose(candidates, notes);
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->path, second);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].rfind("machine directory '" + c.path + "' not used: " + c.found, 0), 0u) << notes[0];
        struct stat st;
        // lstat does not follow a link, so the mode is that of the entry itself.
        ASSERT_EQ(lstat(second.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);

        notes.clear();
        // With the same bad candidate alone there is nothing to fall back on: the result is null,
        // and the note is still written.
        EXPECT_EQ(RuntimeDirectory::choose({candidates[0]}, notes), nullptr);
        EXPECT_EQ(notes.size(), 1u);
        // Each round starts from an empty root_, since most cases build their own kind of entry at
        // the same path.
        unlink(first.c_str());
        rmdir(first.c_str());
        rmdir(second.c_str());
        rmdir((root_ + "/elsewhere").c_str());
    }
}

TEST_F(RuntimeDirectoryTest, SystemdFolderComesFirstAndThePrivateFallbackLast) {
    const std::string fallback = root_ + "/tavrix-" + std::to_string(geteuid());
    {
        // Two folders separated by a colon: the first one is taken.
        ScopedEnv systemd("RUNTIME_DIRECTORY", "/run/unit-a:/run/unit-b");
        auto candidates = RuntimeDirectory::defaultCandidates(root_);
        ASSERT_GE(candidates.size(), 2u);
        EXPECT_EQ(candidates.front().path, "/run/unit-a");
        EXPECT_EQ(candidates.front().origin, "systemd RuntimeDirectory");
        EXPECT_EQ(candidates.back().path, fallback);
    }
    ScopedEnv systemd("RUNTIME_DIRECTORY", nullptr);
    ScopedEnv session("XDG_RUNTIME_DIR", "/run/user/4242");
    auto candidates = RuntimeDirectory::defaultCandidates(root_);
    ASSERT_EQ(candidates.size(), 2u);
    // Root gets the machine directory even though a session folder is set; other users get a
    // subfolder of the session folder.
    EXPECT_EQ(candidates[0].path, geteuid() == 0 ? std::string(RuntimeDirectory::kMachineDirectory)
                                                 : std::string("/run/user/4242/tavrix"));
    EXPECT_EQ(candidates[1].path, fallback);
}

}  // namespace
