#include "platform/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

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
    const int fd = ::open(path, openFlags(access), createMode);
    if (fd < 0) {
        result.systemError = errno;
        // A socket, and a FIFO opened to write with no reader, refuse the
        // open itself; the name is all that is left to tell the caller what
        // it is. (Opening a directory to write says EISDIR.)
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
