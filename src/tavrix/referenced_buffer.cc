#include "tavrix/referenced_buffer.h"

#include "tavrix/buffer_pool.h"

ReferencedBuffer::ReferencedBuffer(BufferPool *pool) : pool_(pool) {}

void ReferencedBuffer::release() {
    if (getRefCount() == 1) {
        // Pairs with the releasing decrement of any former co-holder, so its
        // writes to the buffer are seen before the buffer is reused.
        std::atomic_thread_fence(std::memory_order_acquire);
        deleteThis();
        return;
    }
    ReferenceCountedObject::release();
}

void ReferencedBuffer::deleteThis() { pool_->release(this); }

uint8_t *ReferencedBuffer::assign(const uint8_t *source, size_t n) {
    if (!bytes_.isFixed()) {
        if (source != nullptr) {
            bytes_.assign(source, n);
        } else if (n == 0) {
            bytes_.reset();
        } else {
            // Storage smaller than n is replaced by exactly n + 1 bytes; the
            // caller writes the n bytes itself.
            bytes_.assign(nullptr, n);
            if (bytes_.capacity() >= n) {
                bytes_.setLength(n);
            }
        }
    }
    flags_ = 0;
    return bytes_.data();
}
