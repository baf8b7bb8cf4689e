/*
 * Lets code read and replace a packet's bytes without knowing its concrete type.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// A packet's bytes.
class IBuffer {
public:
    virtual ~IBuffer() = default;
    virtual uint8_t *data() = 0;
    virtual uint64_t length() const = 0;
    virtual void setBytes(const uint8_t *bytes, size_t n) = 0;
};
