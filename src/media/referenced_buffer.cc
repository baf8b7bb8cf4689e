#include "media/referenced_buffer.h"

#include "media/buffer_pool.h"

ReferencedBuffer::ReferencedBuffer(BufferPool *pool) : pool_(pool) {}

void ReferencedBuffer::release() {
    // The acquire load pairs with the releasing decrement of any former
    // co-holder, so its reads and writes of the buffer come before the
    // buffer's reuse. (A relaxed load and an acquire fence order the same,
    // but ThreadSanitizer does not follow fences.)
    if (refCountAcquire() == 1) {
        deleteThis();
        return;
    }
    ReferenceCountedObject::release();
}

void ReferencedBuffer::deleteThis() { pool_->release(this); }
