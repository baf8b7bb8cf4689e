// A folder judged once and held: made in one walk, every later step taken
// relative to its descriptor, whatever is done to its path meanwhile.

#include "platform/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/path_resolver.h"
#include "support/descriptors_used_up.h"
#include "support/opener_fixtures.h"
#include "support/test_certificates.h"

namespace {

bool isFile(const std::string &path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Makes `name` in the folder as a writer of event files does: a new file,
// closed at once.
RegularFileOpen createIn(const HeldFolder &folder, const std::string &name) {
    RegularFileOpen made = folder.openFile(name, RegularFileAccess::createNew);
    if (made.ok()) ::close(made.fd);
    return made;
}

TEST(HeldFolderTest, HoldMakesTheMissingFoldersAndHoldsTheDeepest) {
    ScopedTempDir directory;
    const std::string path = directory.file("a/b/c/d");
    const mode_t mask = ::umask(022);
    std::unique_ptr<HeldFolder> folder = HeldFolder::hold(path, 0700);
    ::umask(mask);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->path(), path);
    EXPECT_EQ(folder->pathOf("x.json"), path + "/x.json");
    for (const char *made : {"a", "a/b", "a/b/c", "a/b/c/d"}) {
        struct stat status {};
        ASSERT_EQ(::stat(directory.file(made).c_str(), &status), 0) << made;
        EXPECT_TRUE(S_ISDIR(status.st_mode)) << made;
        EXPECT_EQ(status.st_mode & 07777, 0700u) << made;
    }
    // The descriptor names the folder, and only names it.
    EXPECT_EQ(::fcntl(folder->fd(), F_GETFL) & O_PATH, O_PATH);
    ASSERT_TRUE(createIn(*folder, "x.json").ok());
    EXPECT_TRUE(isFile(path + "/x.json"));

    // A file where a folder belongs stops the walk: nothing is made past it.
    ASSERT_TRUE(writeTextFile(directory.file("file"), "text"));
    std::string reason;
    EXPECT_EQ(HeldFolder::hold(directory.file("file/below"), 0700, &reason), nullptr);
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(HeldFolder::open(directory.file("missing")), nullptr);
    EXPECT_FALSE(isFile(directory.file("missing")));
}

// A name in the held folder is one name, and what it leads to is judged as
// the path openers judge a last name: a link is refused, not followed; what
// is no regular file is refused unopened; a new file is made only where
// nothing is.
TEST(HeldFolderTest, ANameIsOpenedOnlyAsARegularFileOfTheFolderItself) {
    ScopedTempDir directory;
    std::unique_ptr<HeldFolder> folder = HeldFolder::hold(directory.file("held"), 0700);
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(writeTextFile(directory.file("outside"), "kept"));
    ASSERT_EQ(::symlink(directory.file("outside").c_str(), directory.file("held/link").c_str()), 0);
    ASSERT_TRUE(writeTextFile(directory.file("held/there"), "there"));
    NotRegularFileAt fifo(NotRegularFile::fifo, directory.file("held/fifo"));
    ASSERT_TRUE(fifo.made());
    const struct {
        const char *name;
        RegularFileAccess access;
        int systemError;
        uint32_t fileType;
    } cases[] = {
        {"", RegularFileAccess::read, EINVAL, 0},
        {".", RegularFileAccess::read, EINVAL, 0},
        {"..", RegularFileAccess::createNew, EINVAL, 0},
        {"../outside", RegularFileAccess::read, EINVAL, 0},
        {"link", RegularFileAccess::read, 0, S_IFLNK},
        {"link", RegularFileAccess::writeTruncate, 0, S_IFLNK},
        {"link", RegularFileAccess::createNew, EEXIST, 0},
        {"fifo", RegularFileAccess::writeAppend, 0, S_IFIFO},
        {"there", RegularFileAccess::createNew, EEXIST, 0},
        {"missing", RegularFileAccess::read, ENOENT, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.name + "', access " + std::to_string(static_cast<int>(c.access)));
        const RegularFileOpen opened = folder->openFile(c.name, c.access);
        EXPECT_FALSE(opened.ok());
        if (opened.ok()) ::close(opened.fd);
        EXPECT_EQ(opened.systemError, c.systemError);
        EXPECT_EQ(opened.fileType, c.fileType);
    }
    std::string text;
    EXPECT_TRUE(folder->readFile("there", 100, text).ok());
    EXPECT_EQ(text, "there");
    EXPECT_EQ(folder->readFile("link", 100, text).error, RegularFileReadError::notRegularFile);
    EXPECT_TRUE(folder->readFile("outside", 100, text).error == RegularFileReadError::cannotOpen);
    struct stat outside {};
    ASSERT_EQ(::stat(directory.file("outside").c_str(), &outside), 0);
    EXPECT_EQ(outside.st_size, 4);
    EXPECT_EQ(folder->rename("there", "../moved"), EINVAL);
    EXPECT_EQ(folder->removeFile("../outside"), EINVAL);
    EXPECT_TRUE(isFile(directory.file("outside")));
}

// Whatever is done to the path once the folder is held, every step stays in
// the folder judged: renamed away, it is still the one used (not what was put
// at its path since); removed, it says so, nothing is made in it, and the
// path judged again gives the folder made anew.
TEST(HeldFolderTest, StepsStayInTheFolderJudgedWhateverIsDoneToItsPath) {
    ScopedTempDir directory;
    const std::string path = directory.file("held");
    std::unique_ptr<HeldFolder> folder = HeldFolder::hold(path, 0700);
    ASSERT_NE(folder, nullptr);

    ASSERT_EQ(::rename(path.c_str(), directory.file("moved").c_str()), 0);
    ASSERT_EQ(::symlink(directory.file("elsewhere").c_str(), path.c_str()), 0);
    ASSERT_EQ(::mkdir(directory.file("elsewhere").c_str(), 0700), 0);
    EXPECT_FALSE(folder->removed());
    ASSERT_TRUE(createIn(*folder, "a.tmp").ok());
    EXPECT_EQ(folder->rename("a.tmp", "a.json"), 0);
    EXPECT_TRUE(isFile(directory.file("moved/a.json")));
    EXPECT_FALSE(isFile(directory.file("elsewhere/a.json")));
    struct stat status {};
    EXPECT_TRUE(folder->look("a.json", status));
    EXPECT_TRUE(S_ISREG(status.st_mode));
    const HeldFolder::Listing listing = folder->list();
    EXPECT_TRUE(listing.whole());
    const std::vector<HeldFolder::Entry> &entries = listing.entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "a.json");
    EXPECT_EQ(entries[0].type, static_cast<mode_t>(S_IFREG));
    EXPECT_EQ(folder->removeFile("a.json"), 0);

    ASSERT_EQ(::rmdir(directory.file("moved").c_str()), 0);
    EXPECT_TRUE(folder->removed());
    const RegularFileOpen refused = createIn(*folder, "b.json");
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.systemError, ENOENT);

    ASSERT_EQ(::unlink(path.c_str()), 0);
    folder = HeldFolder::hold(path, 0700);
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(createIn(*folder, "b.json").ok());
    EXPECT_TRUE(isFile(path + "/b.json"));
}

// A folder in the store is entered from its held parent without following a
// link: one planted there leads nowhere.
TEST(HeldFolderTest, AChildIsEnteredOnlyAsAFolderOfItsOwn) {
    ScopedTempDir directory;
    std::unique_ptr<HeldFolder> store = HeldFolder::hold(directory.file("store"), 0700);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(::mkdir(directory.file("store/group").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(directory.file("other").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(directory.file("other").c_str(), directory.file("store/link").c_str()), 0);
    ASSERT_TRUE(writeTextFile(directory.file("store/file"), "x"));

    std::vector<HeldFolder::Entry> entries = store->list().entries;
    std::sort(entries.begin(), entries.end(),
              [](const HeldFolder::Entry &a, const HeldFolder::Entry &b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].type, static_cast<mode_t>(S_IFREG));
    EXPECT_EQ(entries[1].type, static_cast<mode_t>(S_IFDIR));
    EXPECT_EQ(entries[2].type, static_cast<mode_t>(S_IFLNK));

    std::unique_ptr<HeldFolder> group = store->child("group");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->path(), directory.file("store/group"));
    EXPECT_EQ(store->child("link"), nullptr);
    EXPECT_EQ(store->child("file"), nullptr);
    EXPECT_EQ(store->child(".."), nullptr);
    EXPECT_EQ(store->removeFolder("group"), 0);
    EXPECT_EQ(store->removeFolder("link"), ENOTDIR);
}

// A folder that is there but cannot be read or entered is told apart from
// an empty folder and from a name that leads to no folder: out of
// descriptors, list() gives the errno and no name, child() and open() fail
// with it and noFolderAt() says there may be a folder; a missing name, a
// file, a link and a name that is not one name lead to no folder; an empty
// folder, and one removed while held, list whole and empty.
TEST(HeldFolderTest, AFolderThatCannotBeReadIsNeitherEmptyNorMissing) {
    ScopedTempDir directory;
    std::unique_ptr<HeldFolder> store = HeldFolder::hold(directory.file("store"), 0700);
    ASSERT_NE(store, nullptr);
    for (const char *folder : {"store/group", "store/empty", "store/gone", "other"}) {
        ASSERT_EQ(::mkdir(directory.file(folder).c_str(), 0700), 0) << folder;
    }
    ASSERT_TRUE(writeTextFile(directory.file("store/group/a.json"), "{}"));
    ASSERT_TRUE(writeTextFile(directory.file("store/file"), "x"));
    ASSERT_EQ(::symlink(directory.file("other").c_str(), directory.file("store/link").c_str()), 0);

    const struct {
        const char *name;
        bool noFolder;
    } names[] = {{"missing", true}, {"file", true}, {"link", true}, {"..", true}, {"group", false}};
    for (const auto &c : names) {
        SCOPED_TRACE(c.name);
        int error = -1;
        const std::unique_ptr<HeldFolder> child = store->child(c.name, &error);
        EXPECT_EQ(child == nullptr, c.noFolder);
        EXPECT_EQ(HeldFolder::noFolderAt(error), c.noFolder) << std::strerror(error);
        EXPECT_EQ(error == 0, !c.noFolder);
    }
    std::unique_ptr<HeldFolder> empty = store->child("empty");
    std::unique_ptr<HeldFolder> gone = store->child("gone");
    std::unique_ptr<HeldFolder> group = store->child("group");
    ASSERT_NE(empty, nullptr);
    ASSERT_NE(gone, nullptr);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(::rmdir(directory.file("store/gone").c_str()), 0);
    for (const HeldFolder *folder : {empty.get(), gone.get()}) {
        const HeldFolder::Listing listing = folder->list();
        EXPECT_TRUE(listing.whole()) << folder->path() << ": " << std::strerror(listing.systemError);
        EXPECT_TRUE(listing.entries.empty()) << folder->path();
    }

    HeldFolder::Listing unread;
    std::unique_ptr<HeldFolder> entered;
    std::unique_ptr<HeldFolder> opened;
    int enterError = 0;
    int openError = 0;
    std::string openReason;
    {
        DescriptorsUsedUp usedUp;
        ASSERT_TRUE(usedUp.made());
        unread = group->list();
        entered = store->child("group", &enterError);
        opened = HeldFolder::open(directory.file("store/group"), &openReason, &openError);
    }
    EXPECT_FALSE(unread.whole());
    EXPECT_EQ(unread.systemError, EMFILE);
    EXPECT_TRUE(unread.entries.empty());
    EXPECT_EQ(entered, nullptr);
    EXPECT_EQ(enterError, EMFILE);
    EXPECT_FALSE(HeldFolder::noFolderAt(enterError));
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(openError, EMFILE);
    EXPECT_EQ(openReason, std::strerror(EMFILE));

    const HeldFolder::Listing read = group->list();
    EXPECT_TRUE(read.whole());
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].name, "a.json");
    int missingError = 0;
    EXPECT_EQ(HeldFolder::open(directory.file("store/missing"), nullptr, &missingError), nullptr);
    EXPECT_EQ(missingError, ENOENT);
}

// The path is judged under the link rule: another user's link in a shared
// folder is not followed, and nothing is made behind it; a link of this
// process's user there is.
TEST(HeldFolderTest, APathThroughAnotherUsersLinkInASharedFolderIsNotHeld) {
    ScopedTempDir directory;
    ASSERT_EQ(::mkdir(directory.file("private").c_str(), 0700), 0);
    SharedStickyFolder shared;
    ASSERT_TRUE(shared.made());
    if (!plantLink(shared.file("link"), directory.file("private"))) {
        GTEST_SKIP() << "planting another user's link needs root";
    }
    ASSERT_EQ(::symlink(directory.file("private").c_str(), shared.file("own").c_str()), 0);
    std::string reason;
    EXPECT_EQ(HeldFolder::hold(shared.file("link/made"), 0700, &reason), nullptr);
    EXPECT_EQ(reason.rfind("the link '" + shared.file("link") + "' is owned by uid 65534", 0), 0u) << reason;
    EXPECT_EQ(HeldFolder::open(shared.file("link")), nullptr);
    struct stat status {};
    EXPECT_NE(::stat(directory.file("private/made").c_str(), &status), 0);

    std::unique_ptr<HeldFolder> own = HeldFolder::hold(shared.file("own/made"), 0700);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(::stat(directory.file("private/made").c_str(), &status), 0);
}

// A process out of descriptors learns nothing of the path: the hold fails
// naming the system's reason and its errno, whether the walk could not
// begin, stopped at its first step, or stopped past a link it followed
// (whose folder it keeps open), and never says a folder on the way is no
// folder. Once descriptors are back, the same path is held.
TEST(HeldFolderTest, NoDescriptorsLeftIsNamedAsSuchNotAsAFaultOfThePath) {
    ScopedTempDir directory;
    ASSERT_EQ(::mkdir(directory.file("there").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(directory.file("there").c_str(), directory.file("link").c_str()), 0);
    const struct {
        const char *path;
        int spare;
    } cases[] = {{"there/made/deeper", 0}, {"there/made/deeper", 1}, {"link/made/deeper", 2}};
    for (const auto &c : cases) {
        const std::string path = directory.file(c.path);
        SCOPED_TRACE(path + " with descriptors to spare: " + std::to_string(c.spare));
        std::string reason;
        int error = -1;
        std::unique_ptr<HeldFolder> held;
        {
            DescriptorsUsedUp usedUp(c.spare);
            ASSERT_TRUE(usedUp.made());
            held = HeldFolder::hold(path, 0700, &reason, &error);
        }
        EXPECT_EQ(held, nullptr);
        EXPECT_EQ(error, EMFILE);
        EXPECT_TRUE(platformLacksResources(error));
        EXPECT_EQ(reason, "cannot resolve '" + path + "': " + std::strerror(EMFILE));
        struct stat status {};
        EXPECT_NE(::stat(directory.file("there/made/deeper").c_str(), &status), 0);
    }
    for (const auto &c : cases) {
        int error = -1;
        EXPECT_NE(HeldFolder::hold(directory.file(c.path), 0700, nullptr, &error), nullptr) << c.path;
        EXPECT_EQ(error, 0);
    }
}

// A folder judged for renames (PathResolver::firstOpenToRenames, which the
// module loader and the paged database ask) that cannot be looked at for
// want of descriptors is a fault, never taken for one nobody may change.
TEST(HeldFolderTest, AFolderThatCannotBeLookedAtIsNotJudgedSafe) {
    ScopedTempDir directory;
    ASSERT_EQ(::mkdir(directory.file("kept").c_str(), 0700), 0);
    PathResolver resolver;
    ASSERT_TRUE(resolver.resolveExisting(directory.file("kept").c_str()));
    ASSERT_FALSE(resolver.firstOpenToRenames().found()) << resolver.firstOpenToRenames().text();
    PathResolver::Fault fault;
    {
        DescriptorsUsedUp usedUp;
        ASSERT_TRUE(usedUp.made());
        fault = resolver.firstOpenToRenames();
    }
    EXPECT_EQ(fault.kind, PathResolver::Fault::Kind::unjudged);
    EXPECT_EQ(fault.systemError, EMFILE);
    EXPECT_EQ(fault.text(), "the folder '" + directory.file("kept") + "' cannot be judged: " + std::strerror(EMFILE));
}

int lookFailsWith(int error) {
    errno = error;
    return -1;
}
int staleLook(int, struct stat *) { return lookFailsWith(ESTALE); }
int goneLook(int, struct stat *) { return lookFailsWith(ENOENT); }
int interruptedLook(int, struct stat *) { return lookFailsWith(EINTR); }
int noMemoryLook(int, struct stat *) { return lookFailsWith(ENOMEM); }
int failingDiskLook(int, struct stat *) { return lookFailsWith(EIO); }

// A held folder is taken for removed when its look says so: no links left,
// or a look that fails as NFS fails it for a folder another client removed
// (ESTALE), or as a file system that dropped it does (ENOENT). A look that
// fails for a passing reason keeps the folder.
TEST(HeldFolderTest, RemovedIsWhatTheLookSaysOfTheFolder) {
    ScopedTempDir directory;
    std::unique_ptr<HeldFolder> folder = HeldFolder::hold(directory.file("held"), 0700);
    ASSERT_NE(folder, nullptr);
    const struct {
        const char *what;
        HeldFolder::StatusLook look;
        bool removed;
    } cases[] = {
        {"stale (NFS)", staleLook, true},   {"gone", goneLook, true},
        {"interrupted", interruptedLook, false}, {"no memory", noMemoryLook, false},
        {"failing disk", failingDiskLook, false}, {"the system's look", nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeldFolder::setStatusLookForTesting(c.look);
        EXPECT_EQ(folder->removed(), c.removed);
    }
    HeldFolder::setStatusLookForTesting(nullptr);
    ASSERT_EQ(::rmdir(directory.file("held").c_str()), 0);
    EXPECT_TRUE(folder->removed());
}

}  // namespace
