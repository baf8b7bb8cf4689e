#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "media/i_pool_base.h"
#include "media/referenced_buffer.h"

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
    //
    // This and release are inline: they sit on every datagram's path and
    // a call per step cost as much as the locking itself.
    ReferencedBuffer *acquire(const uint8_t *source, size_t length) {
        ReferencedBuffer *buffer = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (denyLocked()) {
                return nullptr;
            }
            if (!idle_.empty()) {
                buffer = idle_.back();
                idle_.pop_back();
                pooledObjects_ -= 1;
                pooledBytes_ -= pooledSizeOf(*buffer);
                allocations_ += 1;
                cacheHits_ += 1;
            }
        }
        if (buffer == nullptr) {
            buffer = allocate();
            if (buffer == nullptr) {
                return nullptr;
            }
        }
        // A buffer returned by its sole holder comes back still counting that
        // reference (see ReferencedBuffer::release), which the caller now takes
        // over; the others come back at 0.
        if (buffer->getRefCount() == 0) {
            buffer->addRef();
        }
        if (!buffer->senderAddress().isFixed()) {
            buffer->senderAddress().setLength(0);
        }
        buffer->assign(source, length);
        return buffer;
    }

    // Called by ReferencedBuffer::deleteThis only.
    void release(ReferencedBuffer *buffer) {
        if (buffer == nullptr) {
            return;
        }
        // Only the last holder gets here, so the sizes are stable and can be
        // read before locking, keeping the critical section short.
        uint64_t size = pooledSizeOf(*buffer);
        std::lock_guard<std::mutex> lock(mutex_);
        releases_ += 1;
        if (mustDeleteLocked(size)) {
            delete buffer;
            return;
        }
        // Contents stay until the next fill overwrites them.
        idle_.push_back(buffer);
        pooledObjects_ += 1;
        pooledBytes_ += size;
    }

    // Bytes an idle buffer counts in pooledBytes.
    static uint64_t pooledSizeOf(const ReferencedBuffer &buffer) {
        return buffer.bytes().capacity() + buffer.senderAddress().capacity() + sizeof(ReferencedBuffer);
    }

private:
    // The miss path of acquire: a new buffer, counted, with no reference yet
    // and empty storage. Null when out of memory (nothing counted then).
    ReferencedBuffer *allocate();

    // Idle buffers, most recently returned at the back.
    std::vector<ReferencedBuffer *> idle_;
};
