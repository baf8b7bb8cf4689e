#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

// A growable buffer of bytes, 16-bit samples or floats. Capacity and length
// count elements. A fixed buffer (one that adopted storage it must not
// resize) ignores append, assign, reserve and consume.
//
// Growth: appending to a buffer that has storage allocates 2.5 times what is
// needed, so that a stream of small appends reallocates rarely; the first
// allocation and reserve allocate what is asked plus one element.
//
// Not synchronised: one owner at a time.
template <typename T>
class SmartBuffer {
    static_assert(std::is_trivially_copyable<T>::value, "SmartBuffer holds plain samples");

public:
    SmartBuffer() = default;
    ~SmartBuffer() { reset(); }

    SmartBuffer(const SmartBuffer &) = delete;
    SmartBuffer &operator=(const SmartBuffer &) = delete;
    SmartBuffer(SmartBuffer &&other) noexcept { takeFrom(other); }
    SmartBuffer &operator=(SmartBuffer &&other) noexcept {
        if (this != &other) {
            reset();
            takeFrom(other);
        }
        return *this;
    }

    // The capacity to allocate to hold `needed` elements: needed * 2.5 + 1
    // when the buffer already has storage, needed + 1 when it has none
    // (truncated toward zero). 0 when the result would not fit in size_t.
    static size_t nextCapacity(size_t needed, bool hasStorage) {
        double wanted = hasStorage ? static_cast<double>(needed) * 2.5 + 1.0 : static_cast<double>(needed) + 1.0;
        if (wanted >= static_cast<double>(maxElements())) {
            return 0;
        }
        return static_cast<size_t>(wanted);
    }
    size_t nextCapacity(size_t needed) const { return nextCapacity(needed, data_ != nullptr); }

    T *data() { return data_; }
    const T *data() const { return data_; }
    uint64_t capacity() const { return capacity_; }
    uint64_t length() const { return length_; }
    bool isFixed() const { return fixed_; }
    bool empty() const { return length_ == 0; }
    // Fills that fitted the storage already held.
    uint64_t reuseCount() const { return reuses_; }
    // Times the storage was (re)allocated.
    uint64_t reallocationCount() const { return reallocations_; }

    // For callers that write into data() themselves. Cut to the capacity;
    // ignored on a fixed buffer.
    void setLength(uint64_t n) {
        if (!fixed_) {
            length_ = n < capacity_ ? n : capacity_;
        }
    }

    // Copies n elements behind the held ones, growing by nextCapacity and
    // keeping the contents. A null source with n > 0 only reserves n; a
    // null source with n == 0 frees the storage. False when nothing was
    // appended (fixed buffer, null source, or no memory).
    bool append(const T *source, size_t n) {
        if (fixed_) {
            return false;
        }
        if (source == nullptr) {
            if (n > 0) {
                reserve(n);
            } else {
                reset();
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (n > maxElements() - length_) {
            return false;
        }
        size_t needed = static_cast<size_t>(length_) + n;
        if (data_ != nullptr && capacity_ >= needed) {
            reuses_ += 1;
        } else if (!grow(needed, true)) {
            return false;
        }
        memcpy(data_ + length_, source, n * sizeof(T));
        length_ = needed;
        return true;
    }

    // Replaces the contents by n elements. A null source with n > 0 only
    // reserves n (length stays 0); a null source with n == 0 frees the
    // storage. False when nothing was copied.
    bool assign(const T *source, size_t n) {
        if (fixed_) {
            return false;
        }
        length_ = 0;
        if (source == nullptr) {
            if (n > 0) {
                reserve(n);
            } else {
                reset();
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (data_ != nullptr && capacity_ >= n) {
            reuses_ += 1;
        } else if (!grow(n, false)) {
            return false;
        }
        memcpy(data_, source, n * sizeof(T));
        length_ = n;
        return true;
    }

    // When not fixed and the capacity is below n: drops the storage and the
    // contents and allocates exactly n + 1 elements. Otherwise nothing.
    // True when the buffer can now hold n elements.
    bool reserve(size_t n) {
        if (capacity_ >= n) {
            return true;
        }
        if (fixed_) {
            return false;
        }
        if (n >= maxElements()) {
            return false;
        }
        release();
        T *fresh = new (std::nothrow) T[n + 1];
        if (fresh == nullptr) {
            return false;
        }
        data_ = fresh;
        capacity_ = n + 1;
        reallocations_ += 1;
        return true;
    }

    // Drops n elements from the front, moving the rest down.
    void consume(size_t n) {
        if (fixed_ || n == 0) {
            return;
        }
        if (n >= length_) {
            length_ = 0;
            return;
        }
        memmove(data_, data_ + n, static_cast<size_t>(length_ - n) * sizeof(T));
        length_ -= n;
    }

    // Frees the storage; capacity, length and the fixed flag become 0. The
    // counters are kept.
    void reset() {
        release();
        fixed_ = false;
    }

    // Takes ownership of `storage` (count elements, all of them held) and
    // marks the buffer fixed, so that it is never resized behind the back of
    // whoever handed the storage over.
    void adopt(std::unique_ptr<T[]> storage, size_t count) {
        reset();
        data_ = storage.release();
        capacity_ = data_ != nullptr ? count : 0;
        length_ = capacity_;
        fixed_ = true;
    }

private:
    static constexpr size_t maxElements() { return SIZE_MAX / sizeof(T) / 4; }

    // New storage of nextCapacity(needed) elements; keeps the held elements
    // when `keep`.
    bool grow(size_t needed, bool keep) {
        size_t size = nextCapacity(needed, data_ != nullptr);
        if (size == 0 || size < needed) {
            return false;
        }
        T *fresh = new (std::nothrow) T[size];
        if (fresh == nullptr) {
            return false;
        }
        if (keep && length_ > 0) {
            memcpy(fresh, data_, static_cast<size_t>(length_) * sizeof(T));
        }
        delete[] data_;
        data_ = fresh;
        capacity_ = size;
        if (!keep) {
            length_ = 0;
        }
        reallocations_ += 1;
        return true;
    }

    void release() {
        delete[] data_;
        data_ = nullptr;
        capacity_ = 0;
        length_ = 0;
    }

    void takeFrom(SmartBuffer &other) {
        data_ = other.data_;
        capacity_ = other.capacity_;
        length_ = other.length_;
        fixed_ = other.fixed_;
        reuses_ = other.reuses_;
        reallocations_ = other.reallocations_;
        other.data_ = nullptr;
        other.capacity_ = 0;
        other.length_ = 0;
        other.fixed_ = false;
    }

    T *data_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t length_ = 0;
    bool fixed_ = false;
    uint64_t reuses_ = 0;
    uint64_t reallocations_ = 0;
};
