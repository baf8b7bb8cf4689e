#pragma once

// A machine-wide mark that one process holds while it runs: an exclusive flock
// on a lock file. "Global\X" (or plain "X") is the file X.lock in a private
// directory the caller chose (see RuntimeDirectory). The file is 0600: a file
// that others could open, even only for reading, would let them flock it and
// so keep the rightful holder from starting. The mark goes when the holder
// releases it or ends in any way; the file itself stays. Not synchronised:
// one owner thread.

#include <cstdint>
#include <string>

class MachineLock {
public:
    enum Result : int32_t {
        kAcquired = 0,
        kHeldElsewhere = 1,
        kFailed = 2,  // see the error text
    };

    MachineLock() = default;
    MachineLock(const MachineLock &) = delete;
    MachineLock &operator=(const MachineLock &) = delete;
    ~MachineLock();

    // Takes the mark in `directory` without waiting. A directory owned by
    // anybody but this user or root, writable by group or others, or a
    // symbolic link, is refused, and so is a lock file that is not this
    // user's (or root's) alone.
    Result acquire(const std::string &name, const std::string &directory, std::string &error);
    void release();
    bool isHeld() const { return fd_ >= 0; }
    // The lock file of the held mark, or empty.
    const std::string &path() const { return path_; }
    // The errno of the system call that failed the last acquire (kFailed),
    // or 0 when that acquire failed for another reason or did not fail.
    int failedErrno() const { return failedErrno_; }

    // Tests only: replaces flock(2) for every lock (null restores it), to
    // stand for a file system that gives no locks.
    using FlockFunction = int (*)(int fd, int operation);
    static void setFlockFunctionForTesting(FlockFunction function);

private:
    int openDirectory(const std::string &directory, std::string &error);
    Result lockIn(int dirFd, const std::string &directory, const std::string &fileName, std::string &error);

    int fd_ = -1;
    std::string path_;
    int failedErrno_ = 0;
};
