#include "timelines/bounded_file_reader.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace {

// The most one pread is asked for: its count and offset stay far from what
// ssize_t and off_t hold.
constexpr size_t kMostPerCall = size_t{1} << 30;

}  // namespace

BoundedFileReader::BoundedFileReader(int fd, uint64_t bound, size_t bufferBytes)
    : fd_(fd),
      // An offset past what off_t holds could not be read at anyway.
      bound_(std::min<uint64_t>(bound, static_cast<uint64_t>(std::numeric_limits<off_t>::max()))),
      capacity_(static_cast<size_t>(std::min<uint64_t>(bufferBytes, bound_))) {}

bool BoundedFileReader::seek(uint64_t offset) {
    if (offset > bound_) return false;
    position_ = offset;
    return true;
}

bool BoundedFileReader::skip(uint64_t length) {
    if (length > remaining()) return false;
    position_ += length;
    return true;
}

bool BoundedFileReader::read(void *bytes, size_t length) {
    if (length > remaining()) return false;
    uint8_t *out = static_cast<uint8_t *>(bytes);
    while (length > 0) {
        // position_ - bufferStart_ does not wrap: the first test says it is
        // at or after the start.
        if (position_ >= bufferStart_ && position_ - bufferStart_ < buffered_) {
            const size_t offset = static_cast<size_t>(position_ - bufferStart_);
            const size_t count = std::min(length, buffered_ - offset);
            std::memcpy(out, buffer_.get() + offset, count);
            out += count;
            length -= count;
            position_ += count;
            continue;
        }
        if (length >= capacity_) {
            if (!readAt(position_, out, length)) return false;
            position_ += length;
            return true;
        }
        if (!refill()) return false;
    }
    return true;
}

bool BoundedFileReader::readAt(uint64_t offset, uint8_t *bytes, size_t length) {
    // Callers keep offset + length within the bound, which off_t holds.
    while (length > 0) {
        const ssize_t count = ::pread(fd_, bytes, std::min(length, kMostPerCall), static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            if (count == 0) errno = 0;
            return false;
        }
        bytes += count;
        offset += static_cast<uint64_t>(count);
        length -= static_cast<size_t>(count);
    }
    return true;
}

bool BoundedFileReader::refill() {
    if (buffer_ == nullptr) buffer_.reset(new uint8_t[capacity_]);
    bufferStart_ = position_;
    buffered_ = 0;
    // Never past the bound, whatever lies after it now.
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(capacity_, remaining()));
    for (;;) {
        const ssize_t count = ::pread(fd_, buffer_.get(), wanted, static_cast<off_t>(position_));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            if (count == 0) errno = 0;
            return false;
        }
        buffered_ = static_cast<size_t>(count);
        return true;
    }
}
