#include "tavrix/media/referenced_buffer.h"

#include "tavrix/media/buffer_pool.h"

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
