#include "support/opener_fixtures.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/utils_files.h"

namespace {

uint64_t bytesReadIn(const char *ioFile) {
    std::ifstream io(ioFile);
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

}  // namespace

NotRegularFileAt::NotRegularFileAt(NotRegularFile kind, const std::string &path) : kind_(kind), path_(path) {
    switch (kind) {
        case NotRegularFile::fifo:
            made_ = ::mkfifo(path.c_str(), 0600) == 0;
            break;
        case NotRegularFile::device:
            path_ = "/dev/zero";
            made_ = true;
            break;
        case NotRegularFile::directory:
            made_ = ::mkdir(path.c_str(), 0700) == 0;
            break;
        case NotRegularFile::socket: {
            socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (socket_ < 0 || path.size() >= sizeof(address.sun_path)) break;
            path.copy(address.sun_path, path.size());
            made_ = ::bind(socket_, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0 &&
                    ::listen(socket_, 1) == 0;
            break;
        }
    }
}

NotRegularFileAt::~NotRegularFileAt() {
    if (socket_ >= 0) ::close(socket_);
}

std::string NotRegularFileAt::reason() const {
    switch (kind_) {
        case NotRegularFile::fifo:
            return "it is a FIFO (named pipe), not a regular file";
        case NotRegularFile::device:
            return "it is a device, not a regular file";
        case NotRegularFile::directory:
            return "it is a directory";
        case NotRegularFile::socket:
            return "it is a socket, not a regular file";
    }
    return {};
}

const char *NotRegularFileAt::label(NotRegularFile kind) {
    switch (kind) {
        case NotRegularFile::fifo:
            return "AFifo";
        case NotRegularFile::device:
            return "DevZero";
        case NotRegularFile::directory:
            return "ADirectory";
        case NotRegularFile::socket:
            return "ASocket";
    }
    return "?";
}

uint64_t bytesReadByProcess() { return bytesReadIn("/proc/self/io"); }

uint64_t bytesReadByThisThread() { return bytesReadIn("/proc/thread-self/io"); }

SharedStickyFolder::SharedStickyFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrix-shared-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    if (::chmod(pattern.c_str(), 01777) != 0) {
        ::rmdir(pattern.c_str());
        return;
    }
    path_ = pattern;
}

SharedStickyFolder::~SharedStickyFolder() {
    if (!path_.empty()) Utils::removeDirectoryRecursive(path_.c_str());
}

bool SharedStickyFolder::plantLink(const std::string &name, const std::string &target, uid_t owner) const {
    const std::string link = file(name);
    if (::symlink(target.c_str(), link.c_str()) != 0) return false;
    if (::lchown(link.c_str(), owner, static_cast<gid_t>(-1)) == 0) return true;
    ::unlink(link.c_str());
    return false;
}
