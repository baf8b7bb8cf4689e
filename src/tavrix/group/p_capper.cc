#include "tavrix/group/p_capper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/i_logger.h"
#include "foundation/utils_files.h"
#include "foundation/utils_text.h"
#include "platform/path_resolver.h"
#include "platform/runtime_directory.h"

namespace {

const char *const kTag = "Group";
// Captures hold the group's traffic: owner and its group only.
constexpr mode_t kCaptureFileMode = 0640;
constexpr mode_t kCaptureDirectoryMode = 0750;

// pcap's own fields are little-endian (as its magic number announces); the
// synthetic network headers are big-endian as on the wire.
void putLe16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void putBe16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

constexpr uint32_t kMagicMicroseconds = 0xA1B2C3D4;
constexpr uint32_t kSnapshotLength = 8192;
constexpr uint32_t kLinkTypeEthernet = 1;
constexpr uint32_t kEtherTypeIpv4 = 0x0800;
constexpr uint8_t kTimeToLive = 63;
constexpr uint8_t kProtocolUdp = 17;
constexpr uint32_t kSourcePort = 998;
constexpr uint32_t kDestinationPort = 999;

int createExclusively(int directoryFd, const std::string &name) {
    return ::openat(directoryFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    kCaptureFileMode);
}

// The daemon runs as root and the data folder may be shared: whatever stands
// at the name must never lead the write to another file. So the file is
// created exclusively, relative to the folder held open since its check (a
// planted link makes that fail rather than be followed, and a link planted
// above the folder is never looked at), and a file already there is replaced
// only when it is plainly a capture of ours; its mode is never changed, the
// new file has the right one.
int createCaptureFile(int directoryFd, const std::string &name, std::string &why) {
    int fd = createExclusively(directoryFd, name);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
        why = strerror(errno);
        return -1;
    }
    struct stat found {};
    if (::fstatat(directoryFd, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
        why = std::string("cannot be examined: ") + strerror(errno);
        return -1;
    }
    if (S_ISLNK(found.st_mode)) {
        why = "a symbolic link";
        return -1;
    }
    if (!S_ISREG(found.st_mode)) {
        why = "not a regular file";
        return -1;
    }
    if (found.st_uid != ::geteuid()) {
        why = "owned by uid " + std::to_string(found.st_uid);
        return -1;
    }
    if (found.st_nlink != 1) {
        why = "a file with other hard links";
        return -1;
    }
    if (::unlinkat(directoryFd, name.c_str(), 0) != 0) {
        why = std::string("cannot be replaced: ") + strerror(errno);
        return -1;
    }
    fd = createExclusively(directoryFd, name);
    if (fd < 0) why = strerror(errno);
    return fd;
}

void logNotUsed(const void *writer, const std::string &fileName, const std::string &why) {
    if (ILogger *log = processLog()) {
        log->warning(kTag, "{%p} capture file '%s' not used: %s", writer, Utils::logSafe(fileName).c_str(),
                     why.c_str());
    }
}

}  // namespace

PCapper::~PCapper() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeLocked();
    closeDirectoryLocked();
}

int PCapper::openDirectory(const std::string &root, const std::string &relative, std::string &why) {
    if (!Utils::makeDirectories(root.c_str(), kCaptureDirectoryMode)) {
        // Why, as the open of what exists of it tells (a link refused on the
        // way, a file where a folder belongs).
        std::string refused;
        const int existing = platformOpenFolder(root.c_str(), &refused);
        if (existing >= 0) ::close(existing);
        why = "'" + root + "': cannot be created" + (existing < 0 ? ": " + refused : std::string());
        return -1;
    }
    // Lines name the folders by absolute path; the root may be given
    // relative to the working folder.
    char *resolved = ::realpath(root.c_str(), nullptr);
    if (resolved == nullptr) {
        why = "'" + root + "': " + strerror(errno);
        return -1;
    }
    std::string path = resolved;
    ::free(resolved);
    // Opened by the path given, never through another user's link in a
    // shared folder; the resolved text only names it.
    std::string refused;
    int fd = platformOpenFolder(root.c_str(), &refused);
    if (fd < 0) {
        why = "'" + path + "': " + refused;
        return -1;
    }
    size_t begin = 0;
    while (begin < relative.size()) {
        size_t end = relative.find('/', begin);
        if (end == std::string::npos) end = relative.size();
        if (end > begin) {
            const std::string name = relative.substr(begin, end - begin);
            path += "/" + name;
            // Made here with the capture's own mode; checked as the runtime
            // folder is, whoever made it.
            std::string found;
            const int below = RuntimeDirectory::openBelow(fd, name, kCaptureDirectoryMode, found);
            ::close(fd);
            if (below < 0) {
                why = "'" + path + "': " + found;
                return -1;
            }
            fd = below;
        }
        begin = end + 1;
    }
    return fd;
}

bool PCapper::start(const std::string &fileName, uint32_t maxMb) {
    const size_t slash = fileName.rfind('/');
    const std::string directory =
        slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : fileName.substr(0, slash);
    const std::string name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    std::string refused;
    const int fd = fileName.empty() ? -1 : platformOpenFolder(directory.c_str(), &refused);
    if (fd < 0 && !fileName.empty()) {
        logNotUsed(this, fileName, refused);
        return false;
    }
    const bool started = start(fd, directory, name, maxMb);
    if (fd >= 0) ::close(fd);
    return started;
}

bool PCapper::start(int directoryFd, const std::string &directoryPath, const std::string &name, uint32_t maxMb) {
    std::lock_guard<std::mutex> lock(mutex_);
    closeLocked();
    closeDirectoryLocked();
    name_ = name;
    fileName_ = name.empty() ? std::string() : directoryPath + "/" + name;
    if (directoryFd >= 0) directoryFd_ = ::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
    // In 64 bits and capped, so a large maxMb cannot wrap into a small limit.
    const uint64_t limit = static_cast<uint64_t>(maxMb) * 1000000u;
    maxBytes_ = limit > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(limit);
    return openLocked();
}

bool PCapper::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return openLocked();
}

bool PCapper::openLocked() {
    closeLocked();
    bytesWritten_ = 0;
    if (fileName_.empty()) {
        if (ILogger *log = processLog()) log->debug(kTag, "{%p} no capture file name", this);
        return false;
    }
    std::string why = "its folder is not open";
    const int fd = directoryFd_ >= 0 ? createCaptureFile(directoryFd_, name_, why) : -1;
    if (fd >= 0) {
        file_ = ::fdopen(fd, "wb");
        if (file_ == nullptr) {
            why = strerror(errno);
            ::close(fd);
        }
    }
    if (file_ == nullptr) {
        logNotUsed(this, fileName_, why);
        return false;
    }
    putLe32(globalHeader_ + 0, kMagicMicroseconds);
    putLe16(globalHeader_ + 4, 2);
    putLe16(globalHeader_ + 6, 4);
    putLe32(globalHeader_ + 8, 0);
    putLe32(globalHeader_ + 12, 0);
    putLe32(globalHeader_ + 16, kSnapshotLength);
    putLe32(globalHeader_ + 20, kLinkTypeEthernet);
    fwrite(globalHeader_, 1, sizeof(globalHeader_), file_);
    fflush(file_);
    return true;
}

void PCapper::record(const uint8_t *bytes, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (maxBytes_ != 0 && static_cast<uint64_t>(bytesWritten_) + n + kRecordHeaderBytes > maxBytes_) {
        bytesWritten_ = 0;
        closeLocked();
        if (!openLocked()) return;
    }
    if (file_ == nullptr || bytes == nullptr || n == 0 || n > kMaxDatagramBytes) return;

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint32_t n32 = static_cast<uint32_t>(n);

    uint8_t *h = recordHeader_;
    memset(h, 0, sizeof(recordHeader_));
    putLe32(h + 0, static_cast<uint32_t>(now.tv_sec));
    putLe32(h + 4, static_cast<uint32_t>(now.tv_nsec / 1000000) * 1000);
    putLe32(h + 8, n32 + 42);
    putLe32(h + 12, n32 + 42);
    // Ethernet: zero destination and source addresses at 16 and 22.
    putBe16(h + 28, kEtherTypeIpv4);
    h[30] = 0x45;
    h[31] = 0;
    putBe16(h + 32, n32 + 28);
    // Identification, flags and fragment offset stay zero.
    h[38] = kTimeToLive;
    h[39] = kProtocolUdp;
    // Header checksum and both addresses (0.0.0.0) stay zero.
    putBe16(h + 50, kSourcePort);
    putBe16(h + 52, kDestinationPort);
    putBe16(h + 54, n32 + 8);
    // UDP checksum stays zero.

    fwrite(recordHeader_, 1, sizeof(recordHeader_), file_);
    fwrite(bytes, 1, n, file_);
    fflush(file_);
    bytesWritten_ += n32 + static_cast<uint32_t>(kRecordHeaderBytes);
}

void PCapper::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeLocked();
}

void PCapper::closeLocked() {
    if (file_ == nullptr) return;
    Utils::closeFile(file_);
    file_ = nullptr;
}

void PCapper::closeDirectoryLocked() {
    if (directoryFd_ < 0) return;
    ::close(directoryFd_);
    directoryFd_ = -1;
}

bool PCapper::isOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ != nullptr;
}

uint32_t PCapper::bytesWritten() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytesWritten_;
}
