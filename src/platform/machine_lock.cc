/*
 * Marks a name as taken by holding an exclusive flock on a file in the caller's directory.
 * acquire() drops an earlier lock, checks the name, opens and checks the directory, and passes its
 * descriptor to lockIn(), which opens, checks and locks the file relative to it. Ownership and
 * mode are judged on the open descriptors, so a path changed meanwhile does not swap what was
 * judged. fd_ is set only once the flock succeeds, and closing it gives the lock up.
 */
#include "platform/machine_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

std::atomic<MachineLock::FlockFunction> flockFunction{nullptr};

int lockFile(int fd, int operation) {
    const MachineLock::FlockFunction hook = flockFunction.load();
    return hook != nullptr ? hook(fd, operation) : flock(fd, operation);
}

bool trustedOwner(const struct stat &st) { return st.st_uid == geteuid() || st.st_uid == 0; }

std::string describe(const char *what, const std::string &path, int err) {
    return std::string(what) + " '" + path + "': " + strerror(err);
}

// Kernel object names carry a namespace prefix that means nothing here.
std::string stripNamespace(const std::string &name) {
    // Removes one prefix at most: "Global\X" gives "X", but "Global\Local\X" gives "Local\X",
    // which validFileName() refuses for its backslash.
    for (const char *prefix : {"Global\\", "Local\\"}) {
        size_t n = strlen(prefix);
        if (name.compare(0, n, prefix) == 0) {
            return name.substr(n);
        }
    }
    return name;
}

bool validFileName(const std::string &name) {
    // With ".lock" added, 200 bytes become 205, under the 255 that common Linux file systems
    // allow.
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

void MachineLock::setFlockFunctionForTesting(FlockFunction function) { flockFunction.store(function); }

void MachineLock::release() {
    if (fd_ >= 0) {
        close(fd_);  // drops the flock
        fd_ = -1;
    }
    path_.clear();
}

int MachineLock::openDirectory(const std::string &directory, std::string &error) {
    if (directory.empty()) {
        error = "no lock directory";
        return -1;
    }
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        failedErrno_ = errno;
        error = describe("cannot open lock directory", directory, failedErrno_);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        failedErrno_ = errno;
        error = describe("cannot examine lock directory", directory, failedErrno_);
        close(fd);
        return -1;
    }
    // Whoever can write to the directory could replace the lock file, and two processes could then
    // lock different files. Mode 0755 passes, 0775 does not.
    if (!trustedOwner(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = "lock directory '" + directory + "' is owned by another user or writable by others";
        close(fd);
        return -1;
    }
    return fd;
}

MachineLock::Result MachineLock::lockIn(int dirFd, const std::string &directory, const std::string &fileName,
                                        std::string &error) {
    std::string path = directory + "/" + fileName;
    int fd = openat(dirFd, fileName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        failedErrno_ = errno;
        error = describe("cannot open lock file", path, failedErrno_);
        return kFailed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        failedErrno_ = errno;
        error = describe("cannot examine lock file", path, failedErrno_);
        close(fd);
        return kFailed;
    }
    // Mode 0600 passes; 0640 leaves 040 after the mask and is refused. failedErrno_ stays 0, as no
    // system call failed.
    if (!S_ISREG(st.st_mode) || !trustedOwner(st) || (st.st_mode & 077) != 0) {
        error = "lock file '" + path + "' is owned by another user or open to others";
        close(fd);
        return kFailed;
    }
    while (lockFile(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EINTR) {
            continue;
        }
        close(fd);
        // Not an error: the text and failedErrno_ stay as acquire() cleared them.
        if (err == EWOULDBLOCK) {
            return kHeldElsewhere;
        }
        failedErrno_ = err;
        error = describe("cannot lock", path, err);
        return kFailed;
    }
    fd_ = fd;
    path_ = path;
    return kAcquired;
}

MachineLock::Result MachineLock::acquire(const std::string &name, const std::string &directory, std::string &error) {
    // Comes first because flock conflicts between separate opens even within one process: taking
    // the same name again would otherwise meet its own lock and give kHeldElsewhere.
    release();
    error.clear();
    failedErrno_ = 0;
    std::string base = stripNamespace(name);
    if (!validFileName(base)) {
        error = "invalid lock name '" + name + "'";
        return kFailed;
    }
    int dirFd = openDirectory(directory, error);
    if (dirFd < 0) {
        return kFailed;
    }
    Result r = lockIn(dirFd, directory, base + ".lock", error);
    // The flock sits on the lock file's own descriptor, so the directory's can go.
    close(dirFd);
    return r;
}
