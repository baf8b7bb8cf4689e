#include "platform/regular_file.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/path_resolver.h"

namespace {

// A descriptor opened to write is blocking again: a caller's stream writes
// whole buffers.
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
        case RegularFileAccess::createNew:
            return O_WRONLY | common;
        case RegularFileAccess::writeAppend:
            return O_WRONLY | O_APPEND | common;
        case RegularFileAccess::readWrite:
            return O_RDWR | common;
    }
    return O_RDONLY | common;
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why a file found at the name, to be written, may be another user's plant,
// or empty. In a sticky folder that others may write, anyone there may have
// made the name: a file of their own (which they read back), or a hard link
// to a file they may not write (which the writer would empty). The system's
// protected_regular and protected_hardlinks say as much, when set.
// systemError: EACCES for a refusal, or errno of the folder's look that failed.
std::string plantedFileRefusal(int folderFd, const std::string &folderText, const struct stat &file,
                               int &systemError) {
    systemError = EACCES;
    struct stat folder {};
    // A folder that cannot be looked at is not taken for one nobody else
    // may write.
    if (::fstat(folderFd, &folder) != 0) {
        systemError = errno;
        return "the folder '" + folderText + "' that holds it cannot be judged: " + std::strerror(systemError);
    }
    if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return {};
    const std::string where = "the folder '" + folderText + "' (mode " + modeText(folder.st_mode) + ")";
    if (file.st_uid != ::geteuid() && file.st_uid != folder.st_uid) {
        return "it is owned by uid " + std::to_string(file.st_uid) + ", neither this process's user (uid " +
               std::to_string(::geteuid()) + ") nor the owner (uid " + std::to_string(folder.st_uid) + ") of " + where +
               " that holds it, which others may write: that user could have put it there to read what is written";
    }
    if (file.st_nlink > 1) {
        return "it has " + std::to_string(file.st_nlink) + " hard links and lies in " + where +
               ", which others may write: this name may be another user's link to a file they may not write";
    }
    return {};
}

// A resolution that failed, as the open's result.
RegularFileOpen refusedByResolver(const PathResolver &resolver, bool writes) {
    RegularFileOpen result;
    result.systemError = resolver.systemError();
    result.refusal = resolver.refusal();
    // A file to write is made where it is missing, but not its folder.
    if (writes && resolver.folderMissing()) {
        result.refusal = "its folder '" + resolver.missingFolder() + "' does not exist";
    }
    return result;
}

// The descriptor just opened at `name` in `folder` (folderText names it),
// judged: kept in result.fd, or closed with the reason in result. A
// descriptor opened without O_NONBLOCK (a file just made) is blocking
// already.
void judgeOpened(int fd, int folder, const std::string &folderText, bool systemLink, RegularFileAccess access,
                 bool created, bool nonBlocking, RegularFileOpen &result) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result.systemError = errno;
        ::close(fd);
        return;
    }
    result.fileType = static_cast<uint32_t>(info.st_mode & S_IFMT);
    result.size = static_cast<uint64_t>(info.st_size);
    result.owner = info.st_uid;
    result.permissions = static_cast<uint32_t>(info.st_mode & 07777);
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return;
    }
    const bool writes = access != RegularFileAccess::read;
    if (writes && !created && !systemLink) {
        int refusedWith = 0;
        result.refusal = plantedFileRefusal(folder, folderText, info, refusedWith);
        if (!result.refusal.empty()) {
            result.systemError = refusedWith;
            ::close(fd);
            return;
        }
    }
    if ((writes && nonBlocking && !clearNonBlocking(fd)) ||
        (access == RegularFileAccess::writeTruncate && info.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
        result.systemError = errno;
        ::close(fd);
        return;
    }
    if (access == RegularFileAccess::writeTruncate) result.size = 0;
    result.fd = fd;
}

// What one look at a name and the open of what it holds came to.
enum class NamedOpen {
    done,   // result holds the file, or why it was refused
    link,   // a link is at the name: the caller refuses or follows it
    again,  // the name changed between the look and the open
};

// The look at `name` in `folder`, the open of what it holds and its
// judgement, as the header says. A link at the name (one in /proc only when
// systemLink: it is opened following it) is the caller's to refuse or
// follow.
NamedOpen openNamed(int folder, const char *name, const std::string &folderText, bool systemLink,
                    RegularFileAccess access, mode_t createMode, RegularFileOpen &result) {
    result = RegularFileOpen();
    const bool writes = access != RegularFileAccess::read;
    if (access == RegularFileAccess::createNew) {
        // O_CREAT | O_EXCL opens nothing that is there, a link or a device
        // included (EEXIST), so no look is needed first; what it makes is a
        // regular file whose open never waits.
        const int fd = ::openat(folder, name, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW | O_CREAT | O_EXCL,
                                createMode);
        if (fd < 0) {
            result.systemError = errno;
            return NamedOpen::done;
        }
        judgeOpened(fd, folder, folderText, systemLink, access, true, false, result);
        return NamedOpen::done;
    }
    const int lookFlags = systemLink ? 0 : AT_SYMLINK_NOFOLLOW;
    // What the name leads to now is looked at first, so that a device
    // named there is refused without being opened at all: a driver may
    // act on an open itself (a tape rewinds, a watchdog device opened to
    // write arms the machine's reset). What is opened is still judged
    // below on its descriptor, as the name may lead elsewhere by then.
    struct stat named {};
    const bool exists = ::fstatat(folder, name, &named, lookFlags) == 0;
    if (!exists && errno != ENOENT) {
        result.systemError = errno;
        return NamedOpen::done;
    }
    // A link kept as the last name, or one put there since the resolution.
    if (exists && S_ISLNK(named.st_mode)) return NamedOpen::link;
    if (exists && !S_ISREG(named.st_mode)) {
        result.fileType = static_cast<uint32_t>(named.st_mode & S_IFMT);
        return NamedOpen::done;
    }
    if (!exists && !writes) {
        result.systemError = ENOENT;
        return NamedOpen::done;
    }
    const int flags = openFlags(access) | (systemLink ? 0 : O_NOFOLLOW) | (exists ? 0 : O_CREAT | O_EXCL);
    const int fd = ::openat(folder, name, flags, createMode);
    if (fd >= 0) {
        judgeOpened(fd, folder, folderText, systemLink, access, !exists, true, result);
        return NamedOpen::done;
    }
    result.systemError = errno;
    if ((result.systemError == ELOOP && !systemLink) || (result.systemError == EEXIST && !exists) ||
        (result.systemError == ENOENT && exists)) {
        return NamedOpen::again;
    }
    // Put at the name since the look: a socket, and a FIFO opened to
    // write with no reader, refuse the open itself; the name is all that
    // is left to tell the caller what it is. (Opening a directory to
    // write says EISDIR.)
    struct stat info {};
    if ((result.systemError == ENXIO || result.systemError == EISDIR) &&
        ::fstatat(folder, name, &info, lookFlags) == 0 && !S_ISREG(info.st_mode)) {
        result.fileType = static_cast<uint32_t>(info.st_mode & S_IFMT);
        result.systemError = 0;
    }
    return NamedOpen::done;
}

// Looks at a name again when it changed between the look and the open (a
// link or a file put there, or one removed) a few times, then gives up.
constexpr int kOpenAttempts = 8;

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
        case S_IFLNK:
            return "it is a symbolic link";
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
    if (!refusal.empty()) return refusal;
    if (notRegularFile()) return platformNotRegularFileReason(fileType);
    return platformFileErrorReason(systemError);
}

RegularFileOpen platformOpenRegularFile(const char *path, RegularFileAccess access, mode_t createMode,
                                        RegularFileLink link) {
    PathResolver resolver;
    resolver.resolve(path, link == RegularFileLink::follow ? PathResolver::LastLink::follow
                                                           : PathResolver::LastLink::keep);
    return platformOpenResolvedRegularFile(resolver, access, createMode);
}

RegularFileOpen platformOpenResolvedRegularFile(PathResolver &resolver, RegularFileAccess access,
                                                mode_t createMode) {
    const bool writes = access != RegularFileAccess::read;
    if (resolver.name().empty()) return refusedByResolver(resolver, writes);
    RegularFileOpen result;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const NamedOpen step = openNamed(resolver.folder(), resolver.name().c_str(), resolver.folderText(),
                                         resolver.lastIsSystemLink(), access, createMode, result);
        if (step == NamedOpen::done) return result;
        if (step == NamedOpen::link) {
            // Refused, or followed under the rule.
            if (!resolver.followsLastLink()) {
                result.fileType = S_IFLNK;
                return result;
            }
            if (!resolver.followLastName()) return refusedByResolver(resolver, writes);
        }
    }
    result = RegularFileOpen();
    result.systemError = EAGAIN;
    return result;
}

bool platformIsSingleName(const char *name) {
    return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

RegularFileOpen platformOpenRegularFileAt(int folder, const char *name, const std::string &folderText,
                                          RegularFileAccess access, mode_t createMode) {
    RegularFileOpen result;
    if (!platformIsSingleName(name)) {
        result.systemError = EINVAL;
        return result;
    }
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const NamedOpen step = openNamed(folder, name, folderText, false, access, createMode, result);
        if (step == NamedOpen::done) return result;
        if (step == NamedOpen::link) {
            result.fileType = S_IFLNK;
            return result;
        }
    }
    result = RegularFileOpen();
    result.systemError = EAGAIN;
    return result;
}

FILE *platformOpenRegularFileStream(const char *path, RegularFileAccess access, RegularFileOpen *outcome,
                                    mode_t createMode) {
    RegularFileOpen opened = platformOpenRegularFile(path, access, createMode);
    FILE *stream = nullptr;
    if (opened.ok()) {
        const char *mode = "wb";
        if (access == RegularFileAccess::read) mode = "rb";
        if (access == RegularFileAccess::writeAppend) mode = "ab";
        if (access == RegularFileAccess::readWrite) mode = "r+b";
        stream = ::fdopen(opened.fd, mode);
        if (stream == nullptr) {
            opened.systemError = errno;
            ::close(opened.fd);
            opened.fd = -1;
        }
    }
    if (outcome != nullptr) *outcome = opened;
    return stream;
}

bool RegularFileJudgement::missing() const { return systemError == ENOENT; }

std::string RegularFileJudgement::reason() const {
    if (ok()) return {};
    if (!refusal.empty()) return refusal;
    if (systemError != 0) return platformFileErrorReason(systemError);
    if (fileType != S_IFREG) return platformNotRegularFileReason(fileType);
    return platformTooLargeReason(size, bound);
}

RegularFileJudgement platformJudgeRegularFile(const char *path, uint64_t maxBytes) {
    const RegularFileOpen opened = platformOpenRegularFile(path, RegularFileAccess::read);
    RegularFileJudgement judged;
    judged.systemError = opened.systemError;
    judged.refusal = opened.refusal;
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

int64_t monotonicNowMs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits, until the deadline at most, for the non-blocking descriptor to have
// bytes; false once the deadline has passed.
bool waitReadable(int fd, int64_t deadlineMs) {
    const int64_t leftMs = deadlineMs - monotonicNowMs();
    if (leftMs <= 0) return false;
    struct pollfd wanted {};
    wanted.fd = fd;
    wanted.events = POLLIN;
    const int ready = ::poll(&wanted, 1, static_cast<int>(std::min<int64_t>(leftMs, 1000)));
    // A file system whose regular files answer EAGAIN and poll as ready at
    // once is not spun on.
    if (ready > 0) {
        struct timespec pause = {0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    return monotonicNowMs() < deadlineMs || ready > 0;
}

// Reads the opened regular file into bytes, at most result.bound + 1 of
// them; gives how many it read.
void readOpened(int fd, RegularFileRead &result, std::string &bytes) {
    const int64_t deadlineMs = monotonicNowMs() + result.waitBoundMs;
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
        // A file whose read waits (kmsg, a tracing pipe): the descriptor is
        // non-blocking, so the wait is bounded here instead of holding the
        // reader for as long as the file gives nothing.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitReadable(fd, deadlineMs)) continue;
            result.error = RegularFileReadError::waitedPastBound;
            return;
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
            return refusal.empty() ? platformFileErrorReason(systemError) : refusal;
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
        case RegularFileReadError::waitedPastBound:
            return "its read waited past the limit of " + std::to_string(waitBoundMs) + " ms";
    }
    return "the file cannot be read";
}

namespace {

// The whole-file read of what an opener gave.
template <class Open>
RegularFileRead readWhole(const Open &open, uint64_t maxBytes, std::string &bytes,
                          int waitMs) {
    RegularFileRead result;
    result.waitBoundMs = std::max(0, waitMs);
    bytes.clear();
    result.bound = std::min<uint64_t>(maxBytes, static_cast<uint64_t>(bytes.max_size()) - 1);
    const RegularFileOpen opened = open();
    result.fileType = opened.fileType;
    result.size = opened.size;
    if (opened.notRegularFile()) {
        result.error = RegularFileReadError::notRegularFile;
    } else if (!opened.ok()) {
        result.error = RegularFileReadError::cannotOpen;
        result.systemError = opened.systemError;
        result.refusal = opened.refusal;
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

}  // namespace

RegularFileRead platformReadRegularFile(const char *path, uint64_t maxBytes, std::string &bytes, int waitMs) {
    return readWhole([path] { return platformOpenRegularFile(path, RegularFileAccess::read); }, maxBytes, bytes,
                     waitMs);
}

RegularFileRead platformReadRegularFileAt(int folder, const char *name, const std::string &folderText,
                                          uint64_t maxBytes, std::string &bytes, int waitMs) {
    return readWhole(
        [&] { return platformOpenRegularFileAt(folder, name, folderText, RegularFileAccess::read); }, maxBytes,
        bytes, waitMs);
}
