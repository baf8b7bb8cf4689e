/*
 * Holds bytes in one heap block and wipes a block with OPENSSL_cleanse before freeing it, so that
 * key material does not linger in released memory. Copies are built through append, while a move
 * hands over the block and leaves the source empty.
 */
#include "shared/byte_array.h"

#include <openssl/crypto.h>
#include <string.h>

#include <utility>

ByteArray::~ByteArray() { clear(); }

ByteArray::ByteArray(const ByteArray &other) { append(other.data_, other.length_); }

ByteArray &ByteArray::operator=(const ByteArray &other) {
    if (this != &other) {
        clear();
        append(other.data_, other.length_);
    }
    return *this;
}

ByteArray::ByteArray(ByteArray &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      length_(std::exchange(other.length_, 0)) {}

ByteArray &ByteArray::operator=(ByteArray &&other) noexcept {
    if (this != &other) {
        clear();
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

void ByteArray::append(const void *bytes, size_t length) {
    if (bytes == nullptr || length == 0) {
        return;
    }
    // length_ does not exceed capacity_, so the subtraction cannot wrap. With capacity 10 and
    // length 8, adding 5 bytes finds room for 2 and allocates a block of 13.
    if (capacity_ - length_ < length) {
        const uint64_t needed = length_ + length;
        uint8_t *grown = new uint8_t[needed];
        if (length_ > 0) {
            memcpy(grown, data_, length_);
            OPENSSL_cleanse(data_, length_);
        }
        delete[] data_;
        data_ = grown;
        capacity_ = needed;
    }
    memcpy(data_ + length_, bytes, length);
    length_ += length;
}

void ByteArray::clear() {
    if (data_ != nullptr) {
        // Unlike a plain memset before a delete, this call is not optimized away.
        OPENSSL_cleanse(data_, capacity_);
        delete[] data_;
    }
    data_ = nullptr;
    capacity_ = 0;
    length_ = 0;
}
