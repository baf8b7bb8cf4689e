#include "tavrix/engine/paged_database_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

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

// Links followed at most while a folder is resolved, as the kernel's bound.
constexpr int kMaxLinksFollowed = 40;

std::vector<std::string> pathParts(const std::string &path) {
    std::vector<std::string> parts;
    size_t begin = 0;
    while (begin <= path.size()) {
        const size_t end = std::min(path.find('/', begin), path.size());
        if (end > begin) parts.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

std::string joinedPath(const std::vector<std::string> &parts, size_t count) {
    if (count == 0) return "/";
    std::string path;
    for (size_t i = 0; i < count; ++i) path += "/" + parts[i];
    return path;
}

// A folder as the system reaches it: `real` is the real path of what
// exists of it (links followed, ".." taken from the folder reached, not
// from the text) with the rest as given, and `deciding` the folders whose
// entries decide where the path leads, deepest first: each folder of the
// real path, then each folder that holds a link followed on the way and
// the folders of its own real path. A folder only passed through (left
// again by "..") decides nothing and is not among them. `error` is set, and
// nothing else, when a relative path has no working directory to start
// from, or when it leads through a link the system would not follow.
struct ResolvedFolder {
    std::string real;
    std::vector<std::string> deciding;
    std::string error;
};

// Why the system would not follow the link `link` (whose own status is
// `st`) in the folder `holder`, or empty: the rule of Linux's
// protected_symlinks, applied whatever that setting says. In a folder with
// the sticky bit that others may write, a link is followed only when its
// owner is the follower (this engine's effective user) or the folder's
// owner; anyone else who may write there could have pointed it wherever
// they like. Resolving the path here, this check is the engine's to make.
std::string linkNotFollowed(const std::string &holder, const std::string &link, const struct stat &st) {
    struct stat folder {};
    if (stat(holder.c_str(), &folder) != 0) return {};
    if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return {};
    if (st.st_uid == geteuid() || st.st_uid == folder.st_uid) return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(folder.st_mode & 07777));
    return "the link '" + link + "' is owned by uid " + std::to_string(st.st_uid) +
           ", neither this engine's user (uid " + std::to_string(geteuid()) + ") nor the owner (uid " +
           std::to_string(folder.st_uid) + ") of the folder '" + holder + "' (mode " + mode +
           ") that holds it, which others may write: the system follows no such link, as that user could point it "
           "anywhere; no paged database is made there";
}

ResolvedFolder resolveFolder(const std::string &path) {
    std::vector<std::string> pending = pathParts(path);
    std::reverse(pending.begin(), pending.end());  // the next part at the back
    std::vector<std::string> current;
    if (path.empty() || path[0] != '/') {
        std::error_code error;
        const std::filesystem::path working = std::filesystem::current_path(error);
        if (error) {
            ResolvedFolder unresolved;
            unresolved.error = "cannot resolve '" + path + "' from the working directory: " + error.message();
            return unresolved;
        }
        current = pathParts(working.string());
    }
    std::vector<std::vector<std::string>> linkHolders;
    int links = 0;
    while (!pending.empty()) {
        const std::string part = pending.back();
        if (part == ".") {
            pending.pop_back();
            continue;
        }
        if (part == "..") {
            if (!current.empty()) current.pop_back();
            pending.pop_back();
            continue;
        }
        const std::string candidate = (current.empty() ? "" : joinedPath(current, current.size())) + "/" + part;
        struct stat st {};
        if (lstat(candidate.c_str(), &st) != 0) break;
        if (S_ISLNK(st.st_mode)) {
            const std::string holder = current.empty() ? "/" : joinedPath(current, current.size());
            if (std::string refused = linkNotFollowed(holder, candidate, st); !refused.empty()) {
                ResolvedFolder unresolved;
                unresolved.error = std::move(refused);
                return unresolved;
            }
            std::vector<char> target(static_cast<size_t>(PATH_MAX) + 1);
            const ssize_t length = readlink(candidate.c_str(), target.data(), target.size() - 1);
            if (length <= 0 || ++links > kMaxLinksFollowed) break;
            const std::string text(target.data(), static_cast<size_t>(length));
            linkHolders.push_back(current);
            pending.pop_back();
            std::vector<std::string> targetParts = pathParts(text);
            pending.insert(pending.end(), targetParts.rbegin(), targetParts.rend());
            if (text[0] == '/') current.clear();
            continue;
        }
        if (!S_ISDIR(st.st_mode)) break;
        current.push_back(part);
        pending.pop_back();
    }
    ResolvedFolder resolved;
    resolved.real = joinedPath(current, current.size());
    for (auto part = pending.rbegin(); part != pending.rend(); ++part) {
        if (*part == ".") continue;
        resolved.real += (resolved.real == "/" ? "" : "/") + *part;
    }
    const auto addChain = [&resolved](const std::vector<std::string> &folder) {
        for (size_t count = folder.size() + 1; count-- > 0;) {
            const std::string chained = joinedPath(folder, count);
            if (std::find(resolved.deciding.begin(), resolved.deciding.end(), chained) == resolved.deciding.end()) {
                resolved.deciding.push_back(chained);
            }
        }
    };
    addChain(current);
    for (const std::vector<std::string> &holder : linkHolders) addChain(holder);
    return resolved;
}

// Why a folder that decides where `resolved` leads lets another user rename
// what it holds, or empty: one that users other than its owner may write
// and that has no sticky bit ("the folder '<folder>' (mode 0777) may be
// written by …"), or one owned by a user who is neither root nor this
// process's effective user, who may rename in it whatever its mode.
std::string folderOpenToRenames(const ResolvedFolder &resolved) {
    const std::string consequence =
        " could move the paged database's folder aside and put one of their own in its place; no paged database "
        "is made there";
    for (const std::string &folder : resolved.deciding) {
        struct stat st {};
        if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            return "the folder '" + folder + "' (mode " + mode +
                   ") may be written by other users and has no sticky bit: any of them" + consequence;
        }
        if (st.st_uid != 0 && st.st_uid != geteuid()) {
            return "the folder '" + folder + "' is owned by uid " + std::to_string(st.st_uid) +
                   ", neither root nor this engine's user (uid " + std::to_string(geteuid()) +
                   "): that user, whatever the folder's mode," + consequence;
        }
    }
    return {};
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
    const ResolvedFolder resolved = resolveFolder(given);
    if (!resolved.error.empty()) {
        error = resolved.error;
        return false;
    }
    if (const std::string openFolder = folderOpenToRenames(resolved); !openFolder.empty()) {
        error = openFolder;
        return false;
    }
    const std::string &directory = resolved.real;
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
