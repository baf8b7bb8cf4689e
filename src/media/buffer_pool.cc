#include "media/buffer_pool.h"

#include <mutex>
#include <new>

BufferPool::~BufferPool() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (ReferencedBuffer *buffer : idle_) {
        delete buffer;
    }
    idle_.clear();
    pooledBytes_ = 0;
    pooledObjects_ = 0;
}

std::string BufferPool::statsText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statsTextLocked();
}

ReferencedBuffer *BufferPool::allocate() {
    // Allocated unlocked so that other threads are not held up meanwhile; the
    // active limit was checked just before, as the slow path always did.
    ReferencedBuffer *buffer = new (std::nothrow) ReferencedBuffer(this);
    if (buffer == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    allocations_ += 1;
    cacheMisses_ += 1;
    return buffer;
}
