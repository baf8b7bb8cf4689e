#pragma once

// A machine-wide mark that one process holds while it runs: an exclusive flock
// on a lock file. "Global\X" (or plain "X") is the file X.lock in
// /run/lock/tavrix, or in the fallback directory when that one cannot be made
// or written. The mark goes when the holder releases it or ends in any way; the
// file itself stays. Not synchronised: one owner thread.

#include <cstdint>
#include <string>

class MachineLock {
public:
    enum Result : int32_t {
        kAcquired = 0,
        kHeldElsewhere = 1,
        kFailed = 2,  // see the error text
    };

    static constexpr const char *kDefaultDirectory = "/run/lock/tavrix";

    MachineLock() = default;
    MachineLock(const MachineLock &) = delete;
    MachineLock &operator=(const MachineLock &) = delete;
    ~MachineLock();

    // Takes the mark without waiting. A directory or file owned by anybody but
    // this user or root, writable by group or others (unless it is a sticky
    // directory of root's, like /tmp), or a symbolic link, is refused.
    Result acquire(const std::string &name, const std::string &fallbackDirectory, std::string &error,
                   const std::string &directory = kDefaultDirectory);
    void release();
    bool isHeld() const { return fd_ >= 0; }
    // The lock file of the held mark, or empty.
    const std::string &path() const { return path_; }

private:
    enum DirResult { kDirOk, kDirUnusable, kDirUnsafe };
    DirResult prepareDirectory(const std::string &directory, bool create, int &dirFd, std::string &error);
    Result lockIn(int dirFd, const std::string &directory, const std::string &fileName, bool &unusable,
                  std::string &error);

    int fd_ = -1;
    std::string path_;
};
