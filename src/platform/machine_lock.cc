#include "platform/machine_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

bool trustedOwner(const struct stat &st) { return st.st_uid == geteuid() || st.st_uid == 0; }

std::string describe(const char *what, const std::string &path, int err) {
    return std::string(what) + " '" + path + "': " + strerror(err);
}

// Kernel object names carry a namespace prefix that means nothing here.
std::string stripNamespace(const std::string &name) {
    for (const char *prefix : {"Global\\", "Local\\"}) {
        size_t n = strlen(prefix);
        if (name.compare(0, n, prefix) == 0) {
            return name.substr(n);
        }
    }
    return name;
}

bool validFileName(const std::string &name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 200) {
        return false;
    }
    for (char c : name) {
        if (c == '/' || c == '\\' || c == '\0') {
            return false;
        }
    }
    return true;
}

}  // namespace

MachineLock::~MachineLock() { release(); }

void MachineLock::release() {
    if (fd_ >= 0) {
        close(fd_);  // drops the flock
        fd_ = -1;
    }
    path_.clear();
}

MachineLock::DirResult MachineLock::prepareDirectory(const std::string &directory, bool create, int &dirFd,
                                                     std::string &error) {
    dirFd = -1;
    if (directory.empty()) {
        error = "no lock directory";
        return kDirUnusable;
    }
    if (create && mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        error = describe("cannot create lock directory", directory, errno);
        return kDirUnusable;
    }
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        error = describe("cannot open lock directory", directory, err);
        // A symbolic link or a non-directory in its place is somebody else's doing.
        return (err == ELOOP || err == ENOTDIR) ? kDirUnsafe : kDirUnusable;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = describe("cannot examine lock directory", directory, errno);
        close(fd);
        return kDirUnusable;
    }
    bool othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Root's sticky shared directories (/tmp) are fine: nobody else can
    // remove or replace a file we own there.
    bool stickyOfRoot = (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
    if (!trustedOwner(st) || (othersMayWrite && !stickyOfRoot)) {
        error = "lock directory '" + directory + "' is owned by another user or writable by others";
        close(fd);
        return kDirUnsafe;
    }
    dirFd = fd;
    return kDirOk;
}

MachineLock::Result MachineLock::lockIn(int dirFd, const std::string &directory, const std::string &fileName,
                                        bool &unusable, std::string &error) {
    unusable = false;
    std::string path = directory + "/" + fileName;
    // Read-only is enough for flock, and lets other users test a mark held by
    // root through a file they cannot write.
    int fd = openat(dirFd, fileName.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        error = describe("cannot open lock file", path, err);
        unusable = err == EACCES || err == EROFS;
        return kFailed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = describe("cannot examine lock file", path, errno);
        close(fd);
        return kFailed;
    }
    if (!S_ISREG(st.st_mode) || !trustedOwner(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = "lock file '" + path + "' is owned by another user or writable by others";
        close(fd);
        return kFailed;
    }
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EINTR) {
            continue;
        }
        close(fd);
        if (err == EWOULDBLOCK) {
            return kHeldElsewhere;
        }
        error = describe("cannot lock", path, err);
        return kFailed;
    }
    fd_ = fd;
    path_ = path;
    return kAcquired;
}

MachineLock::Result MachineLock::acquire(const std::string &name, const std::string &fallbackDirectory,
                                         std::string &error, const std::string &directory) {
    release();
    error.clear();
    std::string base = stripNamespace(name);
    if (!validFileName(base)) {
        error = "invalid lock name '" + name + "'";
        return kFailed;
    }
    std::string fileName = base + ".lock";

    // The shared directory first; the fallback only when the shared one cannot
    // be made or written, never when it looks tampered with.
    const std::string *candidates[] = {&directory, &fallbackDirectory};
    for (int i = 0; i < 2; ++i) {
        const std::string &dir = *candidates[i];
        int dirFd = -1;
        DirResult dr = prepareDirectory(dir, i == 0, dirFd, error);
        if (dr == kDirUnsafe) {
            return kFailed;
        }
        if (dr == kDirUnusable) {
            continue;
        }
        bool unusable = false;
        Result r = lockIn(dirFd, dir, fileName, unusable, error);
        close(dirFd);
        if (r != kFailed || !unusable) {
            if (r != kFailed) {
                error.clear();
            }
            return r;
        }
    }
    return kFailed;
}
