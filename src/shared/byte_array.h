#pragma once

#include <cstddef>
#include <cstdint>

// A growable array of bytes. Grows to exactly what an append needs, so it
// suits buffers that are built once (key material, certificate blobs).
class ByteArray {
public:
    ByteArray() = default;
    ByteArray(const void *bytes, size_t length) { append(bytes, length); }
    virtual ~ByteArray();
    ByteArray(const ByteArray &other);
    ByteArray &operator=(const ByteArray &other);
    ByteArray(ByteArray &&other) noexcept;
    ByteArray &operator=(ByteArray &&other) noexcept;

    // Copies `length` bytes to the end. Null bytes with a length append nothing.
    void append(const void *bytes, size_t length);
    // Zeroes the bytes (they may be key material) and frees the storage.
    void clear();

    const uint8_t *data() const { return data_; }
    uint8_t *data() { return data_; }
    uint64_t length() const { return length_; }
    uint64_t capacity() const { return capacity_; }

private:
    uint8_t *data_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t length_ = 0;
};
