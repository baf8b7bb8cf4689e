#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Reads an open file no further than a bound: the size the file had when it
// was opened and judged. Whatever the file does meanwhile (another writer
// appends to it), nothing past the bound is ever read, and a read that would
// reach past it fails before any system call is made.
//
// Small reads are served from a buffer of at most bufferBytes, never larger
// than the bound, whose refills stop at the bound; a read at least as large
// as the buffer goes straight to the caller's memory. The reads are pread at
// the reader's own position, so the descriptor's offset is neither used nor
// moved: a caller may use the descriptor's stream before and after.
//
// A file that ends before the bound (it shrank) fails the read that reaches
// its end. Errors are results, never exceptions; nothing is logged.
//
// One thread at a time; it does not own the descriptor.
class BoundedFileReader {
public:
    // Large enough that a short event file is read in one system call, small
    // enough to stay a cheap allocation per file.
    static constexpr size_t kDefaultBufferBytes = 64 * 1024;

    BoundedFileReader(int fd, uint64_t bound, size_t bufferBytes = kDefaultBufferBytes);

    uint64_t bound() const { return bound_; }
    uint64_t position() const { return position_; }
    // Bytes between the position and the bound.
    uint64_t remaining() const { return bound_ - position_; }

    // Moves the position to `offset`; false, unmoved, past the bound.
    bool seek(uint64_t offset);
    // Moves the position on by `length` without reading; false, unmoved,
    // when fewer than `length` bytes remain before the bound.
    bool skip(uint64_t length);
    // Reads exactly `length` bytes at the position and moves past them.
    // False when fewer than `length` bytes remain before the bound (nothing
    // read, unmoved), when the file ends before them or a read fails (errno
    // tells which; 0 for the end); the position is then unspecified.
    bool read(void *bytes, size_t length);

private:
    // Reads exactly `length` bytes at `offset` straight into `bytes`.
    bool readAt(uint64_t offset, uint8_t *bytes, size_t length);
    // Refills the buffer from the position, no further than the bound; false
    // when nothing could be read there.
    bool refill();

    int fd_;
    uint64_t bound_;
    uint64_t position_ = 0;
    size_t capacity_;
    std::unique_ptr<uint8_t[]> buffer_;  // made at the first refill
    uint64_t bufferStart_ = 0;           // file offset of buffer_[0]
    size_t buffered_ = 0;                // bytes of buffer_ that hold the file
};
