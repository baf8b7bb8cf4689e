#include "platform/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A regular file left non-blocking could answer EAGAIN on some file systems
// (mandatory locks, network shares).
bool clearNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

int openFlags(RegularFileAccess access) {
    const int common = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    switch (access) {
        case RegularFileAccess::read:
            return O_RDONLY | common;
        case RegularFileAccess::writeTruncate:
            return O_WRONLY | O_CREAT | common;
        case RegularFileAccess::writeAppend:
            return O_WRONLY | O_CREAT | O_APPEND | common;
    }
    return O_RDONLY | common;
}

}  // namespace

std::string platformNotRegularFileReason(uint32_t fileType) {
    switch (fileType) {
        case S_IFDIR:
            return "it is a directory";
        case S_IFIFO:
            return "it is a FIFO (named pipe), not a regular file";
        case S_IFCHR:
        case S_IFBLK:
            return "it is a device, not a regular file";
        case S_IFSOCK:
            return "it is a socket, not a regular file";
        default:
            return "it is not a regular file";
    }
}

std::string platformFileErrorReason(int systemError) {
    if (systemError == ENOENT) return "no such file";
    if (systemError == EACCES) return "permission denied";
    return std::strerror(systemError);
}

std::string platformTooLargeReason(uint64_t size, uint64_t bound) {
    return "it holds " + std::to_string(size) + " bytes, more than the limit of " + std::to_string(bound);
}

std::string RegularFileOpen::reason() const {
    if (ok()) return {};
    if (notRegularFile()) return platformNotRegularFileReason(fileType);
    return platformFileErrorReason(systemError);
}

RegularFileOpen platformOpenRegularFile(const char *path, RegularFileAccess access, mode_t createMode) {
    RegularFileOpen result;
    if (path == nullptr || path[0] == '\0') {
        result.systemError = path == nullptr ? EINVAL : ENOENT;
        return result;
    }
    // What the name leads to now is looked at first, so that a device named
    // there is refused without being opened at all: a driver may act on an
    // open itself (a tape rewinds, a watchdog device opened to write arms
    // the machine's reset). What is opened is still judged below on its
    // descriptor, as the name may lead elsewhere by then.
    struct stat named {};
    if (::stat(path, &named) == 0 && !S_ISREG(named.st_mode)) {
        result.fileType = static_cast<uint32_t>(named.st_mode & S_IFMT);
        return result;
    }
    const int fd = ::open(path, openFlags(access), createMode);
    if (fd < 0) {
        result.systemError = errno;
        // Put at the name since the look above: a socket, and a FIFO opened
        // to write with no reader, refuse the open itself; the name is all
        // that is left to tell the caller what it is. (Opening a directory
        // to write says EISDIR.)
        struct stat info {};
        if ((result.systemError == ENXIO || result.systemError == EISDIR) && ::stat(path, &info) == 0 &&
            !S_ISREG(info.st_mode)) {
            result.fileType = static_cast<uint32_t>(info.st_mode & S_IFMT);
            result.systemError = 0;
        }
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result.systemError = errno;
        ::close(fd);
        return result;
    }
    result.fileType = static_cast<uint32_t>(info.st_mode & S_IFMT);
    result.size = static_cast<uint64_t>(info.st_size);
    result.owner = info.st_uid;
    result.permissions = static_cast<uint32_t>(info.st_mode & 07777);
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return result;
    }
    if (!clearNonBlocking(fd) ||
        (access == RegularFileAccess::writeTruncate && info.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
        result.systemError = errno;
        ::close(fd);
        return result;
    }
    if (access == RegularFileAccess::writeTruncate) result.size = 0;
    result.fd = fd;
    return result;
}

bool RegularFileJudgement::missing() const { return systemError == ENOENT; }

std::string RegularFileJudgement::reason() const {
    if (ok()) return {};
    if (systemError != 0) return platformFileErrorReason(systemError);
    if (fileType != S_IFREG) return platformNotRegularFileReason(fileType);
    return platformTooLargeReason(size, bound);
}

RegularFileJudgement platformJudgeRegularFile(const char *path, uint64_t maxBytes) {
    const RegularFileOpen opened = platformOpenRegularFile(path, RegularFileAccess::read);
    RegularFileJudgement judged;
    judged.systemError = opened.systemError;
    judged.fileType = opened.fileType;
    judged.size = opened.size;
    judged.bound = maxBytes;
    judged.owner = opened.owner;
    judged.permissions = opened.permissions;
    if (opened.ok()) ::close(opened.fd);
    return judged;
}

namespace {

// A buffer of exactly `capacity` bytes holding the first `used` of `bytes`:
// std::string's own growth would double the capacity past the bound.
void growExactly(std::string &bytes, size_t used, size_t capacity) {
    std::string grown;
    grown.reserve(capacity);
    grown.append(bytes, 0, used);
    grown.resize(capacity);
    bytes.swap(grown);
}

// Reads the opened regular file into bytes, at most result.bound + 1 of
// them; gives how many it read.
void readOpened(int fd, RegularFileRead &result, std::string &bytes) {
    constexpr uint64_t kFirstReadBytes = 64 * 1024;
    // result.bound is below the most a string holds, so this cannot wrap.
    const uint64_t limit = result.bound + 1;
    // A size the system does not know (/proc) reads as 0: such a file is
    // read to its end all the same.
    uint64_t capacity = std::min<uint64_t>(result.size == 0 ? kFirstReadBytes : result.size + 1, limit);
    growExactly(bytes, 0, static_cast<size_t>(capacity));
    size_t total = 0;
    for (;;) {
        if (total == bytes.size()) {
            if (total >= limit) {
                result.error = RegularFileReadError::grewPastBound;
                return;
            }
            // Longer than it said when opened: when it says now that it holds
            // more than the bound, it is refused here.
            struct stat info {};
            const uint64_t sizeNow = ::fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
            if (sizeNow > result.bound) {
                result.error = RegularFileReadError::grewPastBound;
                return;
            }
            capacity = std::min(limit, std::max(sizeNow + 1, capacity * 2));
            growExactly(bytes, total, static_cast<size_t>(capacity));
        }
        const ssize_t n = ::read(fd, &bytes[total], bytes.size() - total);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            result.error = RegularFileReadError::readFailed;
            result.systemError = errno;
            return;
        }
        if (n == 0) {
            break;
        }
        total += static_cast<size_t>(n);
    }
    bytes.resize(total);
    if (total < result.size) {
        result.error = RegularFileReadError::shrank;
    }
}

}  // namespace

std::string RegularFileRead::reason() const {
    switch (error) {
        case RegularFileReadError::none:
            return {};
        case RegularFileReadError::cannotOpen:
        case RegularFileReadError::readFailed:
            return platformFileErrorReason(systemError);
        case RegularFileReadError::notRegularFile:
            return platformNotRegularFileReason(fileType);
        case RegularFileReadError::tooLarge:
            return platformTooLargeReason(size, bound);
        case RegularFileReadError::grewPastBound:
            return "it grew past the limit of " + std::to_string(bound) + " bytes while it was read";
        case RegularFileReadError::shrank:
            return "it shrank while it was read";
    }
    return "the file cannot be read";
}

RegularFileRead platformReadRegularFile(const char *path, uint64_t maxBytes, std::string &bytes) {
    RegularFileRead result;
    bytes.clear();
    result.bound = std::min<uint64_t>(maxBytes, static_cast<uint64_t>(bytes.max_size()) - 1);
    const RegularFileOpen opened = platformOpenRegularFile(path, RegularFileAccess::read);
    result.fileType = opened.fileType;
    result.size = opened.size;
    if (opened.notRegularFile()) {
        result.error = RegularFileReadError::notRegularFile;
    } else if (!opened.ok()) {
        result.error = RegularFileReadError::cannotOpen;
        result.systemError = opened.systemError;
    } else {
        if (result.size > result.bound) {
            result.error = RegularFileReadError::tooLarge;
        } else {
            readOpened(opened.fd, result, bytes);
        }
        ::close(opened.fd);
    }
    if (!result.ok()) {
        bytes.clear();
        bytes.shrink_to_fit();
    }
    return result;
}
