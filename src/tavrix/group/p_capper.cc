#include "tavrix/group/p_capper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/i_logger.h"
#include "foundation/utils_files.h"

namespace {

const char *const kTag = "Group";
constexpr mode_t kCaptureFileMode = 0640;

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

}  // namespace

PCapper::~PCapper() { close(); }

bool PCapper::start(const std::string &fileName, uint32_t maxMb) {
    std::lock_guard<std::mutex> lock(mutex_);
    fileName_ = fileName;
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
    // The capture holds the group's traffic: owner and its group only, also
    // for a file left over (readable to all) from an earlier run.
    const int fd = ::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kCaptureFileMode);
    if (fd >= 0) {
        (void)::fchmod(fd, kCaptureFileMode);
        file_ = ::fdopen(fd, "wb");
        if (file_ == nullptr) {
            const int err = errno;
            ::close(fd);
            errno = err;
        }
    }
    if (file_ == nullptr) {
        const int err = errno;
        if (ILogger *log = processLog()) {
            log->debug(kTag, "{%p} cannot create capture file '%s': %s", this, fileName_.c_str(), strerror(err));
        }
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

bool PCapper::isOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ != nullptr;
}

uint32_t PCapper::bytesWritten() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytesWritten_;
}
