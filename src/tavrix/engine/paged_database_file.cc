#include "tavrix/engine/paged_database_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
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

// The first folder, from `path` up to the root, that users other than its
// owner may write and that has no sticky bit ("'<folder>' (mode 0777)"), or
// empty. Any of those users may rename what such a folder holds. Both the
// path as given and its real path count: a link's own folder may be open.
std::string folderOpenToRenames(const std::string &path) {
    std::vector<std::string> paths;
    std::error_code ignored;
    paths.push_back(std::filesystem::absolute(path, ignored).string());
    if (char *real = realpath(path.c_str(), nullptr)) {
        paths.emplace_back(real);
        free(real);
    }
    for (std::string current : paths) {
        while (current.size() > 1 && current.back() == '/') current.pop_back();
        while (!current.empty()) {
            struct stat st {};
            if (stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
                (st.st_mode & S_ISVTX) == 0) {
                char mode[8];
                std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
                return "'" + current + "' (mode " + mode + ")";
            }
            if (current == "/") break;
            const size_t slash = current.find_last_of('/');
            if (slash == std::string::npos) break;
            current = slash == 0 ? "/" : current.substr(0, slash);
        }
    }
    return {};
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

bool PagedDatabaseFile::create(const std::string &directory, std::string &error) {
    remove();
    error.clear();
    if (const std::string openFolder = folderOpenToRenames(directory); !openFolder.empty()) {
        error = "the folder " + openFolder +
                " may be written by other users and has no sticky bit: any of them could move the paged "
                "database's folder aside and put one of their own in its place; no paged database is made there";
        return false;
    }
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
            // Whoever holds the lock removes the folder.
            error = "the new folder '" + folder + "' was taken for a leftover";
            continue;
        }
        if (locked != MachineLock::kAcquired) {
            // Locks do not work there (a network file system without a lock
            // service): no other attempt would fare better, and a folder left
            // unlocked could never be told from a live one, so none stays.
            removeFolder(folder);
            error = "no lock can be taken in '" + directory + "' (" + error +
                    "), and the paged database needs one; nothing was left there";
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
