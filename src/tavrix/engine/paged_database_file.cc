#include "tavrix/engine/paged_database_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/path_resolver.h"
#include "tavrix/engine/store_folder_ways_out.h"

namespace {

constexpr char kFolderPrefix[] = "tavrix-engine-paged-";
constexpr char kFolderTemplate[] = "tavrix-engine-paged-XXXXXX";
constexpr char kFileName[] = "engine.sqlite";
// MachineLock makes it "engine.lock".
constexpr char kLockName[] = "engine";
// Another engine's start may take a folder's lock in the moment between its
// making and its owner's lock, and remove it: the owner then makes another.
constexpr int kCreateAttempts = 4;

bool isPagedFolderName(const std::string &name) {
    const std::string prefix = kFolderPrefix;
    const size_t randomLength = sizeof(kFolderTemplate) - sizeof(kFolderPrefix);
    if (name.size() != prefix.size() + randomLength || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) return false;
    }
    return true;
}

// Removes what the folder holds (the file, its journal, the lock file) and
// then the folder; a sub-folder, which no engine makes, keeps it. Called
// with the folder's lock held, or for a folder just made whose lock could
// not be taken.
void removeFolder(const std::string &folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<std::string> names;
    const int listFd = dup(fd);
    if (DIR *dir = listFd >= 0 ? fdopendir(listFd) : nullptr) {
        while (const dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    } else if (listFd >= 0) {
        close(listFd);
    }
    for (const std::string &name : names) unlinkat(fd, name.c_str(), 0);
    close(fd);
    rmdir(folder.c_str());
}

// Why no paged database is made where the data directory leads through a
// link the system would not follow, or through a folder that lets another
// user rename what it holds, and the ways out; empty for no fault.
std::string refusalOf(const PathResolver::Fault &fault) {
    const std::string consequence =
        " could move the paged database's folder aside and put one of their own in its place";
    std::string said = fault.text("this engine's user");
    switch (fault.kind) {
        case PathResolver::Fault::Kind::linkNotFollowed:
            break;
        case PathResolver::Fault::Kind::openToRenames:
            said += ": any of them" + consequence;
            break;
        case PathResolver::Fault::Kind::foreignOwner:
            said += ": that user, whatever the folder's mode," + consequence;
            break;
        case PathResolver::Fault::Kind::unjudged:
            // Nothing about the folder is known to advise on.
            return said + "; no paged database is made there";
        default:
            return {};
    }
    return said + "; no paged database is made there: " + storeFolderWaysOut(fault, DatabaseStore::pagedFolder);
}

// The errno's symbolic name ("EMFILE"), or its number where the C library
// cannot tell it.
std::string errnoName(int error) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    if (const char *name = strerrorname_np(error)) return name;
#endif
    return "errno " + std::to_string(error);
}

bool makeEmptyFile(const std::string &path, std::string &error) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // 0600 whatever the umask: SQLite gives its journal the file's mode.
    if (fd < 0 || fchmod(fd, 0600) != 0) {
        error = "cannot make '" + path + "': " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
}

} // namespace

bool PagedDatabaseFile::create(const std::string &given, std::string &error) {
    remove();
    error.clear();
    // Judged, named and used as the system reaches it: "." or ".." in the
    // text name no folder of their own, and a link's target is where the
    // folder is made.
    PathResolver resolved;
    if (!resolved.resolveExisting(given.c_str())) {
        error = resolved.linkFault().found() ? refusalOf(resolved.linkFault()) : resolved.refusal();
        return false;
    }
    if (const PathResolver::Fault fault = resolved.firstOpenToRenames(); fault.found()) {
        error = refusalOf(fault);
        return false;
    }
    const std::string directory = resolved.realPath();
    removeLeftovers(directory);
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        std::string folder = directory + "/" + kFolderTemplate;
        if (mkdtemp(folder.data()) == nullptr) {
            error = "cannot make a folder in '" + directory + "': " + std::strerror(errno);
            return false;
        }
        const std::string path = folder + "/" + kFileName;
        const MachineLock::Result locked = lock_.acquire(kLockName, folder, error);
        if (locked == MachineLock::kHeldElsewhere) {
            // Another engine's start holds it, having taken the folder for a
            // leftover; it removes the folder.
            error = "the lock of the new folder '" + folder + "' is held by another engine's start, which took it "
                    "for a leftover";
            continue;
        }
        if (locked != MachineLock::kAcquired) {
            // No other attempt would fare better, and a folder left unlocked
            // could never be told from a live one, so none stays.
            removeFolder(folder);
            const int cause = lock_.failedErrno();
            if (cause == ENOLCK || cause == EOPNOTSUPP) {
                // A network file system without a lock service.
                error = "no lock can be taken in '" + directory + "': its file system gives none (" + error +
                        "), and the paged database needs one; nothing was left there";
            } else {
                error = "the lock of a new folder in '" + directory + "' cannot be taken (" + error +
                        (cause != 0 ? " [" + errnoName(cause) + "]" : std::string()) + "); nothing was left there";
            }
            return false;
        }
        if (makeEmptyFile(path, error)) {
            folder_ = folder;
            path_ = path;
            error.clear();
            return true;
        }
        removeFolder(folder);
        lock_.release();
    }
    return false;
}

void PagedDatabaseFile::remove() {
    if (!folder_.empty()) removeFolder(folder_);
    folder_.clear();
    path_.clear();
    lock_.release();
}

void PagedDatabaseFile::removeLeftovers(const std::string &directory) {
    std::vector<std::string> candidates;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (!isPagedFolderName(it->path().filename().string()) ||
            it->symlink_status(ignored).type() != std::filesystem::file_type::directory) {
            continue;
        }
        candidates.push_back(it->path().string());
    }
    for (const std::string &folder : candidates) {
        // Refused for a folder that is not this user's alone; held elsewhere
        // while its engine runs, in this process or any other.
        MachineLock probe;
        std::string ignored;
        if (probe.acquire(kLockName, folder, ignored) == MachineLock::kAcquired) removeFolder(folder);
    }
}
