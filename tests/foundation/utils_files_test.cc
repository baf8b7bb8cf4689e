/*
 * Tests the file and folder helpers against a real file system. Most tests run in a fresh
 * temporary folder that the fixture makes and removes, and the helpers' results are checked
 * independently through std::filesystem or stat. Much of it concerns what must not happen:
 * following links, writing outside a held folder, leaving temporaries behind or damaging an
 * earlier file. The ensureDirectory tests also install a recording logger and point TMP at the
 * test folder, so that both the fallback location and the logged reason can be checked.
 */
#include "foundation/utils_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "foundation/i_logger.h"
#include "platform/held_folder.h"
#include "platform/platform.h"
#include "support/descriptors_used_up.h"
#include "support/file_size_limit.h"
#include "support/opener_fixtures.h"
#include "support/recording_logger.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;

namespace {

// Gives each test its own folder, so exact listings and entry counts are possible.
class UtilsFilesTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char pattern[] = "/tmp/tavrix-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        // With the error code, remove_all reports a failure there instead of throwing out of
        // TearDown. It removes links themselves and not what they point at.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::string path(const std::string &relative) const { return root_ + "/" + relative; }
    // The temporary stream is closed at the end of the statement, so the contents can be read back
    // as soon as this returns. The parent folder must exist already; a failed write is not
    // reported.
    void writeFile(const std::string &relative, const std::string &contents) const {
        std::ofstream(path(relative), std::ios::binary) << contents;
    }

    std::string root_;
};

// Directory order is unspecified, so listings are sorted before they are compared.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST_F(UtilsFilesTest, MakeDirectoriesCreatesEveryLevel) {
    std::string deep = path("one/two/three");
    EXPECT_TRUE(Utils::makeDirectories(deep.c_str(), 0755));
    EXPECT_TRUE(fs::is_directory(deep));
    // A folder that is already there counts as success.
    EXPECT_TRUE(Utils::makeDirectories(deep.c_str(), 0755));
    EXPECT_FALSE(Utils::makeDirectories("", 0755));
    EXPECT_FALSE(Utils::makeDirectories(nullptr, 0755));
    writeFile("file", "x");
    EXPECT_FALSE(Utils::makeDirectories(path("file").c_str(), 0755));  // exists, but not a directory
    EXPECT_FALSE(Utils::makeDirectories(path("file/below").c_str(), 0755));
}

// "\\" is a file-name character here: each helper works on the folder named
// with it, never on the one that reading it as "/" names (for the engine's
// data folder, that one lay outside the private state folder meant).
TEST_F(UtilsFilesTest, ABackslashIsPartOfTheNameItIsIn) {
    RecordingLogger log;
    log.install();
    // One backslash in the actual name, directly below the test folder.
    const std::string named = path("state\\x");
    ASSERT_TRUE(Utils::makeDirectories((named + "/data").c_str(), 0700));
    EXPECT_TRUE(fs::is_directory(named + "/data"));
    std::string engine = named + "/engine";
    Utils::ensureDirectory(engine, "/suffix");
    // The suffix is not added to a plain path that can be made; it joins only a variable's value,
    // as below, or the fallback folder.
    EXPECT_EQ(engine, named + "/engine");
    EXPECT_TRUE(fs::is_directory(engine));
    {
        ScopedEnv var("TAVRIX_TEST_DATA", named.c_str());
        std::string fromVariable = "$TAVRIX_TEST_DATA";
        Utils::ensureDirectory(fromVariable, "/e\\f");
        EXPECT_EQ(fromVariable, named + "/e\\f");
        EXPECT_TRUE(fs::is_directory(fromVariable));
    }
    // This folder would exist if any helper above had taken the backslash for a separator.
    EXPECT_FALSE(fs::exists(path("state")));
    EXPECT_TRUE(log.lines().empty());

    writeFile("state\\x/a.wav", "1");
    Utils::DirectoryIterator it;
    ASSERT_EQ(Utils::openDirectory(it, named.c_str()), 0);
    EXPECT_EQ(it.path, named);
    Utils::closeDirectory(it);
    // data and engine are folders and so are not listed; a null extension list lets every file
    // through.
    EXPECT_EQ(Utils::listFilesWithExtension(named.c_str(), nullptr), std::vector<std::string>{"a.wav"});

    // With the folder the other reading names beside it, only the named one goes.
    fs::create_directories(path("state/x"));
    // a.wav, data, engine, e\f and the folder itself.
    EXPECT_EQ(Utils::removeDirectoryRecursive(named.c_str()), 5);
    EXPECT_FALSE(fs::exists(named));
    EXPECT_TRUE(fs::is_directory(path("state/x")));
}

TEST_F(UtilsFilesTest, ListingsAndEmptiness) {
    // The two dot entries belong to the result even for an empty folder.
    EXPECT_EQ(sorted(Utils::listSubdirectories(root_.c_str())), (std::vector<std::string>{".", ".."}));
    EXPECT_TRUE(Utils::isDirectoryEmpty(root_.c_str()));

    fs::create_directory(path("sub"));
    EXPECT_TRUE(Utils::isDirectoryEmpty(root_.c_str()));  // sub-directories do not count
    writeFile("a.wav", "1");
    writeFile("b.json", "2");
    writeFile("c.WAV", "3");
    writeFile("noext", "4");
    fs::create_symlink(path("sub"), path("linkdir"));

    EXPECT_FALSE(Utils::isDirectoryEmpty(root_.c_str()));
    // A link to a folder is listed as a sub-directory, and the file listings below leave it out.
    EXPECT_EQ(sorted(Utils::listSubdirectories(root_.c_str())),
              (std::vector<std::string>{".", "..", "linkdir", "sub"}));
    // Extensions are given without the dot, the list ends with a null pointer, and case matters:
    // c.WAV is not found by wav.
    const char *const wav[] = {"wav", nullptr};
    EXPECT_EQ(Utils::listFilesWithExtension(root_.c_str(), wav), std::vector<std::string>{"a.wav"});
    const char *const two[] = {"json", "WAV", nullptr};
    EXPECT_EQ(sorted(Utils::listFilesWithExtension(root_.c_str(), two)), (std::vector<std::string>{"b.json", "c.WAV"}));
    EXPECT_EQ(sorted(Utils::listFilesWithExtension((root_ + "/").c_str(), nullptr)),
              (std::vector<std::string>{"a.wav", "b.json", "c.WAV", "noext"}));

    EXPECT_TRUE(Utils::listFilesWithExtension(path("missing").c_str(), nullptr).empty());
    EXPECT_TRUE(Utils::listSubdirectories(nullptr).empty());
    // A folder that cannot be opened has no files to report, so it counts as empty.
    EXPECT_TRUE(Utils::isDirectoryEmpty(path("missing").c_str()));
}

TEST_F(UtilsFilesTest, OpenDirectoryErrors) {
    Utils::DirectoryIterator it;
    EXPECT_EQ(Utils::openDirectory(it, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Utils::openDirectory(it, ""), -1);
    EXPECT_EQ(errno, EINVAL);
    // Too long as a path, which must be told apart from a folder that is merely missing.
    std::string longPath(258, 'a');
    EXPECT_EQ(Utils::openDirectory(it, longPath.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(Utils::openDirectory(it, path("missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);

    ASSERT_EQ(Utils::openDirectory(it, (root_ + "/").c_str()), 0);
    // The trailing slash is dropped from the stored path.
    EXPECT_EQ(it.path, root_);
    EXPECT_TRUE(it.hasNext);
    // Starts at 1 because openDirectory has already fetched the first entry. An empty folder holds
    // the two dot entries, so the loop adds one more and ends at 2.
    int entries = 1;
    while (Utils::nextDirectoryEntry(it) == 0) {
        ++entries;
    }
    EXPECT_EQ(entries, 2);
    EXPECT_FALSE(it.hasNext);
    Utils::closeDirectory(it);
    EXPECT_EQ(it.handle, nullptr);
}

TEST_F(UtilsFilesTest, RemoveDirectoryRecursiveCountsAndNeverFollowsLinks) {
    // Lies beside the tree to be removed and is reachable from it only through links.
    std::string outside = path("outside");
    fs::create_directory(outside);
    writeFile("outside/keep.txt", "precious");

    std::string tree = path("tree");
    fs::create_directories(tree + "/a/b");
    writeFile("tree/f1", "1");
    writeFile("tree/a/f2", "2");
    writeFile("tree/a/b/f3", "3");
    fs::create_symlink(outside, tree + "/a/link-to-dir");
    fs::create_symlink(path("outside/keep.txt"), tree + "/link-to-file");

    // f1, f2, f3, two links, b, a, tree.
    EXPECT_EQ(Utils::removeDirectoryRecursive(tree.c_str()), 8);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(fs::exists(path("outside/keep.txt")));

    fs::create_symlink(outside, path("top-link"));
    // A link given as the starting point is not followed either, and nothing is counted.
    EXPECT_EQ(Utils::removeDirectoryRecursive(path("top-link").c_str()), 0);
    EXPECT_TRUE(fs::exists(path("outside/keep.txt")));
    EXPECT_EQ(Utils::removeDirectoryRecursive(path("missing").c_str()), 0);
    // A plain file is no folder: the count is 0 and the file stays.
    EXPECT_EQ(Utils::removeDirectoryRecursive(path("outside/keep.txt").c_str()), 0);
    EXPECT_TRUE(fs::exists(path("outside/keep.txt")));
    EXPECT_EQ(Utils::removeDirectoryRecursive(nullptr), 0);

    EXPECT_EQ(Utils::removeFile(path("outside/keep.txt").c_str()), 0);
    // The second removal finds nothing and reports failure.
    EXPECT_EQ(Utils::removeFile(path("outside/keep.txt").c_str()), -1);
    // Succeeds because the only file inside was removed just before.
    EXPECT_EQ(Utils::removeDirectory(outside.c_str()), 0);
    EXPECT_EQ(Utils::removeDirectory(nullptr), -1);
}

TEST_F(UtilsFilesTest, ReadFileToStringStopsAtZero) {
    writeFile("text", "hello\nworld");
    // The explicit length is needed; without it the string would end at the zero byte.
    writeFile("zero", std::string("abc\0def", 7));
    writeFile("empty", "");
    EXPECT_EQ(Utils::readFileToString(path("text").c_str()), "hello\nworld");
    EXPECT_EQ(Utils::readFileToString(path("zero").c_str()), "abc");
    EXPECT_EQ(Utils::readFileToString(path("empty").c_str()), "");
    EXPECT_EQ(Utils::readFileToString(path("missing").c_str()), "");
    EXPECT_EQ(Utils::readFileToString(root_.c_str()), "");
    EXPECT_EQ(Utils::readFileToString(nullptr), "");
    // Files in /proc report a size of 0, so a reader that trusted the size would return nothing.
    EXPECT_NE(Utils::readFileToString("/proc/self/status").find("Pid:"), std::string::npos);
    // Every byte, for a reader that refuses a zero byte where it stands.
    EXPECT_EQ(Utils::readFileBytes(path("zero").c_str()), std::string("abc\0def", 7));
    EXPECT_EQ(Utils::readFileBytes(path("text").c_str()), "hello\nworld");
    EXPECT_EQ(Utils::readFileBytes(path("missing").c_str()), "");
    EXPECT_EQ(Utils::readFileBytes(nullptr), "");
    // errno tells why, for callers that only see the empty text.
    errno = 0;
    // errno is cleared before each call, so the value checked afterwards comes from that call.
    EXPECT_EQ(Utils::readFileBytes(root_.c_str()), "");
    EXPECT_EQ(errno, EISDIR);
    errno = 0;
    // This device never reaches an end, so reading until end of file would not return; the answer
    // is a refusal with EINVAL.
    EXPECT_EQ(Utils::readFileBytes("/dev/zero"), "");
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(Utils::readFileBytes(path("missing").c_str()), "");
    EXPECT_EQ(errno, ENOENT);

    FILE *f = Utils::openFile(path("text").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    Utils::closeFile(f);
    // Closing a null file is allowed.
    Utils::closeFile(nullptr);
    EXPECT_EQ(Utils::openFile(path("missing").c_str(), "rb"), nullptr);
}

TEST_F(UtilsFilesTest, WriteFileReplacingNeverWritesThroughAPlantedLink) {
    // A link planted where a temporary name would be guessed must not carry
    // the text into the file it points at.
    writeFile("victim", "keep");
    ASSERT_EQ(symlink(path("victim").c_str(), path("report.json.tmp").c_str()), 0);
    ASSERT_EQ(symlink(path("victim").c_str(), path("report.json.writer.tmp").c_str()), 0);
    // The two calls differ in their third argument, and a planted link stands at each one's name
    // plus .tmp.
    ASSERT_TRUE(Utils::writeFileReplacing(path("report.json"), "new", path("report.json")));
    ASSERT_TRUE(Utils::writeFileReplacing(path("report.json"), "newer", path("report.json.writer")));
    EXPECT_EQ(Utils::readFileToString(path("victim").c_str()), "keep");
    EXPECT_EQ(Utils::readFileToString(path("report.json").c_str()), "newer");
    struct stat info {};
    // lstat looks at the name itself, so a link left there would not pass for a regular file.
    ASSERT_EQ(lstat(path("report.json").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Nothing is left behind but the planted links, also when the rename fails.
    mkdir(path("taken").c_str(), 0700);
    // A folder with something in it cannot be replaced by renaming a file over it, so the failure
    // comes at the last step, when the temporary already exists.
    writeFile("taken/inside", "x");
    EXPECT_FALSE(Utils::writeFileReplacing(path("taken"), "text", path("taken")));
    EXPECT_FALSE(Utils::writeFileReplacing(path("no-such-dir/report.json"), "text", path("no-such-dir/report.json")));
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(root_)) {
        names.push_back(entry.path().filename().string());
    }
    // Comparing the full listing shows any stray temporary, whatever its name.
    EXPECT_EQ(sorted(names), (std::vector<std::string>{"report.json", "report.json.tmp", "report.json.writer.tmp",
                                                       "taken", "victim"}));
}

// Neither a folder nor a replaced file is made through a link another user
// planted in a shared folder (sticky, every user may write), whatever
// fs.protected_symlinks says.
TEST_F(UtilsFilesTest, NothingIsMadeThroughAnotherUsersLinkInASharedFolder) {
    SharedStickyFolder shared;
    ASSERT_TRUE(shared.made());
    ASSERT_EQ(mkdir(path("private").c_str(), 0700), 0);
    // Without the planted link the cases below would prove nothing, so the test is skipped instead
    // of passing.
    if (!plantLink(shared.file("link"), path("private"))) GTEST_SKIP() << "planting another user's link needs root";
    // Each case tries to make something named made below the link, which would land in the private
    // folder if the link were followed.
    const struct {
        const char *what;
        std::function<bool()> make;
    } cases[] = {
        {"makeDirectories", [&] { return Utils::makeDirectories((shared.file("link") + "/made").c_str(), 0755); }},
        {"writeFileReplacing",
         [&] {
             const std::string made = shared.file("link") + "/made";
             return Utils::writeFileReplacing(made, "text", made);
         }},
        {"HeldFolder::hold", [&] { return HeldFolder::hold(shared.file("link") + "/made", 0755) != nullptr; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.make());
        // A false result alone is not enough: a helper could fail after it had already created
        // something on the other side.
        EXPECT_TRUE(fs::is_empty(path("private")));
    }
}

// In a held folder the file and its temporary are names in that folder:
// written and renamed there whatever its path names by then, and a name that
// would reach out of it is refused.
TEST_F(UtilsFilesTest, WriteFileReplacingInAHeldFolderStaysInIt) {
    // The folder does not exist yet, so hold() has to create it as well.
    std::unique_ptr<HeldFolder> folder = HeldFolder::hold(path("held"), 0700);
    ASSERT_NE(folder, nullptr);
    // The held folder is moved away and an empty one takes its old name. A helper that went by
    // path would now write into the wrong one.
    ASSERT_EQ(rename(path("held").c_str(), path("moved").c_str()), 0);
    ASSERT_EQ(mkdir(path("held").c_str(), 0700), 0);
    EXPECT_TRUE(Utils::writeFileReplacing(*folder, "e.json", "one", "e.json."));
    // The second write has to replace the first, so the file must read two.
    EXPECT_TRUE(Utils::writeFileReplacing(*folder, "e.json", "two", "e.json."));
    EXPECT_EQ(Utils::readFileToString(path("moved/e.json").c_str()), "two");
    EXPECT_TRUE(fs::is_empty(path("held")));
    // Only e.json is there, so the temporaries of both writes are gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(path("moved")), fs::directory_iterator()), 1);
    // Each name would leave the folder or names no file in it, and is refused with EINVAL.
    for (const char *name : {"../e.json", "", ".."}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_FALSE(Utils::writeFileReplacing(*folder, name, "x", "e.json."));
        EXPECT_EQ(errno, EINVAL);
    }
    // The text for the temporary's name is held to the same rule as the file name.
    EXPECT_FALSE(Utils::writeFileReplacing(*folder, "e.json", "x", "../e.json."));
    EXPECT_FALSE(fs::exists(path("e.json")));
}

// A write that fails part-way (the disk full) leaves the earlier file
// whole at the name and no temporary beside it, by path or in a held folder.
TEST_F(UtilsFilesTest, AWriteThatFailsPartWayLeavesTheEarlierFileWhole) {
    std::unique_ptr<HeldFolder> folder = HeldFolder::hold(path("held"), 0700);
    ASSERT_NE(folder, nullptr);
    // 65536 bytes against a limit of 4096, so the write begins and then breaks off.
    const std::string large(64 * 1024, 'n');
    const struct {
        const char *name;
        std::string file;
        std::function<bool()> write;
    } cases[] = {
        {"by path", "held/report.json",
         [&] { return Utils::writeFileReplacing(path("held/report.json"), large, path("held/report.json")); }},
        {"in a held folder", "held/e.json",
         [&] { return Utils::writeFileReplacing(*folder, "e.json", large, "e.json."); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.file, "earlier");
        bool written = true;
        {
            // The limit lasts for this block only: the earlier file is written before it and read
            // back after it.
            FileSizeLimit limit(4096);
            ASSERT_TRUE(limit.held());
            errno = 0;
            written = c.write();
            // Cleaning up the temporary must not overwrite the errno of the failed write.
            EXPECT_EQ(errno, EFBIG);
        }
        EXPECT_FALSE(written);
        EXPECT_EQ(Utils::readFileBytes(path(c.file).c_str()), "earlier");
        EXPECT_EQ(std::distance(fs::directory_iterator(path("held")), fs::directory_iterator()), 1);
        // Leaves the folder empty, so the count of 1 holds for the next case too.
        fs::remove(path(c.file));
    }
}

TEST(UtilsPaths, NameHelpers) {
    struct Case {
        const char *path;
        const char *fileName;
        const char *stem;
        const char *parent;
    };
    // Unlike the helpers above, these treat a backslash as a separator. The stem is cut at the
    // last dot, but a leading dot starts no extension. The parent is only the last folder's name,
    // so /var/lib/x.json gives lib. A slash at the very start does not split the path, so /abs
    // stays whole.
    const Case cases[] = {
        {"a/b/c.wav", "c.wav", "c", "b"},
        {"c.wav", "c.wav", "c", ""},
        {"a/b/", "", "", "a"},
        {"x/y.tar.gz", "y.tar.gz", "y.tar", "x"},
        {"dir\\.hidden", ".hidden", ".hidden", "dir"},
        {"/abs", "/abs", "/abs", ""},
        {"/var/lib/x.json", "x.json", "x", "lib"},
        {"", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Utils::fileNameOfPath(c.path), c.fileName);
        EXPECT_EQ(Utils::fileNameWithoutExtension(c.path), c.stem);
        EXPECT_EQ(Utils::parentDirectoryName(c.path), c.parent);
    }
}

TEST(UtilsPaths, ProgramDataAndTemp) {
    // A null name gives the folder itself.
    EXPECT_EQ(Utils::getProgramDataPath(nullptr), platformProgramDataDirectory());
    EXPECT_EQ(Utils::getProgramDataPath("tavrixbridged_conf.json"), "/var/lib/tavrixbridged_conf.json");

    struct Case {
        const char *tmp;
        const char *temp;
        const char *tmpdir;
        const char *expected;
    };
    // TMP goes before TEMP and TEMP before TMPDIR; an empty value is passed over like an unset
    // one. Trailing slashes are removed but a backslash is kept, and /tmp is the last resort.
    const Case cases[] = {
        {"/t1/", "/t2", "/t3", "/t1"},
        {"", "/t2//", "/t3", "/t2"},
        {nullptr, "/t2\\", "/t3", "/t2\\"},
        {nullptr, nullptr, "/t3//", "/t3"},
        {nullptr, nullptr, nullptr, "/tmp"},
    };
    // Unset so that a value from the surrounding environment cannot affect the result.
    ScopedEnv profile("USERPROFILE", nullptr);
    for (const Case &c : cases) {
        ScopedEnv a("TMP", c.tmp);
        ScopedEnv b("TEMP", c.temp);
        ScopedEnv d("TMPDIR", c.tmpdir);
        EXPECT_EQ(Utils::getTempDirectory(), c.expected);
    }
    std::string huge = "/" + std::string(2000, 'x');
    ScopedEnv a("TMP", huge.c_str());
    // The value has 2001 characters and is cut to 259.
    EXPECT_EQ(Utils::getTempDirectory().size(), 259u);
}

TEST_F(UtilsFilesTest, EnsureDirectoryResolvesVariablesAndCreates) {
    RecordingLogger log;
    log.install();
    {
        ScopedEnv var("TAVRIX_TEST_DATA", path("fromvar").c_str());
        // ensureDirectory changes its argument: the variable's value and the suffix replace the
        // text, and the caller goes on with the resulting path.
        std::string p = "$TAVRIX_TEST_DATA";
        Utils::ensureDirectory(p, "/engine");
        EXPECT_EQ(p, path("fromvar/engine"));
        EXPECT_TRUE(fs::is_directory(p));
    }
    {
        // Unset: the literal "$NAME" directory is made and kept.
        ScopedEnv var("TAVRIX_TEST_UNSET_DIR", nullptr);
        // The literal name is a relative path, so the working directory decides where the folder
        // is made.
        ASSERT_EQ(chdir(root_.c_str()), 0);
        std::string p = "$TAVRIX_TEST_UNSET_DIR";
        Utils::ensureDirectory(p, "/ignored");
        EXPECT_EQ(p, "$TAVRIX_TEST_UNSET_DIR");
        EXPECT_TRUE(fs::is_directory(path("$TAVRIX_TEST_UNSET_DIR")));
        // Leaves the test folder before TearDown removes it.
        ASSERT_EQ(chdir("/"), 0);
    }
    {
        std::string p = path("plain/dir");
        // A plain path needs no suffix, so null is accepted, and both missing levels are made.
        Utils::ensureDirectory(p, nullptr);
        EXPECT_EQ(p, path("plain/dir"));
        EXPECT_TRUE(fs::is_directory(p));
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(UtilsFilesTest, EnsureDirectoryFallsBackToPrivateTemp) {
    RecordingLogger log;
    log.install();
    // The fallback starts from the temporary folder, so this keeps it inside the test folder.
    ScopedEnv tmp("TMP", root_.c_str());

    std::string empty;
    // An empty path goes straight to the fallback and is not worth a log line.
    Utils::ensureDirectory(empty, "/com.example/engine");
    EXPECT_EQ(empty, path("com.example/engine"));
    struct stat st;
    ASSERT_EQ(stat(empty.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path("com.example").c_str(), &st), 0);
    // The level in between must be private too, not just the last one.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(log.lines().empty());

    // A file in the way: fatal line, then the fallback.
    writeFile("afile", "x");
    // The path exists but is a file, which is logged differently from a path that cannot be made.
    std::string blocked = path("afile");
    Utils::ensureDirectory(blocked, "/fb");
    EXPECT_EQ(blocked, path("fb"));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 0);
    EXPECT_EQ(lines[0].tag, "Utils");
    EXPECT_EQ(lines[0].text, "directory '" + path("afile") + "' is not a directory");

    // Cannot be created: error line, then the fallback.
    std::string impossible = path("afile/below");
    Utils::ensureDirectory(impossible, "/fb");
    lines = log.lines();
    // The log still holds the line from the previous case, so the new one is at index 1.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].level, 1);
    EXPECT_EQ(lines[1].text, "directory '" + path("afile/below") + "' does not exist");
    // The fallback folder already exists from the case before and is used again.
    EXPECT_EQ(impossible, path("fb"));
}

// A process out of descriptors cannot make the folder: it says so, not that
// the folder does not exist.
TEST_F(UtilsFilesTest, EnsureDirectoryOutOfDescriptorsNamesTheCause) {
    RecordingLogger log;
    log.install();
    ScopedEnv tmp("TMP", root_.c_str());
    std::string wanted = path("made/deeper");
    {
        // Descriptors are used up only inside this block, so the checks and the clean-up run with
        // them available again.
        DescriptorsUsedUp usedUp;
        ASSERT_TRUE(usedUp.made());
        Utils::ensureDirectory(wanted, "/fb");
    }
    EXPECT_EQ(log.count("directory '" + path("made/deeper") + "' cannot be made or looked at now: " +
                        std::strerror(EMFILE)),
              1u);
    EXPECT_EQ(log.count("directory '" + path("made/deeper") + "' does not exist"), 0u);
}

TEST_F(UtilsFilesTest, EnsureDirectoryRefusesPlantedLinkInTemp) {
    RecordingLogger log;
    log.install();
    ScopedEnv tmp("TMP", root_.c_str());
    fs::create_directory(path("elsewhere"));
    // Stands exactly where the fallback would make its first folder.
    fs::create_symlink(path("elsewhere"), path("com.example"));

    std::string p;
    Utils::ensureDirectory(p, "/com.example/engine");
    EXPECT_NE(p, path("com.example/engine"));
    // A new folder directly below the temporary one is used instead. Its name comes from the
    // suffix with the inner slash turned into a dash, followed by a further part.
    EXPECT_EQ(p.rfind(root_ + "/com.example-engine-", 0), 0u) << p;
    // 19 is the length of /com.example/engine, so the full suffix is still found below the new
    // folder.
    EXPECT_EQ(p.substr(p.size() - 19), "/com.example/engine");
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Cutting off those 19 characters leaves the new folder, which must be open to its owner
    // alone.
    std::string privateRoot = p.substr(0, p.size() - 19);
    ASSERT_EQ(lstat(privateRoot.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_NE(lines[0].text.find("is a link or belongs to another user"), std::string::npos);
}
