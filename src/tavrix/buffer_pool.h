#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavrix/i_pool_base.h"

class ReferencedBuffer;

// The pool of ReferencedBuffers. Thread-safe; a buffer may come back on any
// thread (its last release). Buffers handed out are not tracked: their
// holders release them before the pool goes.
class BufferPool : public IPoolBase {
public:
    BufferPool() = default;
    ~BufferPool() override;

    std::string statsText() const override;
    void trim() override {}

    // A buffer holding one reference (the caller's) and a copy of `length`
    // bytes of `source`, or, with no source, room for `length` bytes (see
    // ReferencedBuffer::assign). Null when the active limit refuses.
    ReferencedBuffer *acquire(const uint8_t *source, size_t length);

    // Called by ReferencedBuffer::deleteThis only.
    void release(ReferencedBuffer *buffer);

    // Bytes an idle buffer counts in pooledBytes.
    static uint64_t pooledSizeOf(const ReferencedBuffer &buffer);

private:
    // Idle buffers, most recently returned at the back.
    std::vector<ReferencedBuffer *> idle_;
};
