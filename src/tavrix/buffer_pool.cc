/*
 * Hands out reference-counted buffers and takes them back for reuse. acquire pops the most
 * recently returned idle buffer or allocates a new one; release puts a buffer back on the idle
 * list or deletes it when the limit asks for that. One mutex guards the idle list and the
 * counters.
 */
#include "tavrix/buffer_pool.h"

#include <mutex>
#include <new>

#include "tavrix/referenced_buffer.h"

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

// Counts capacities, not lengths, because an idle buffer keeps its storage.
uint64_t BufferPool::pooledSizeOf(const ReferencedBuffer &buffer) {
    return buffer.bytes().capacity() + buffer.senderAddress().capacity() + sizeof(ReferencedBuffer);
}

ReferencedBuffer *BufferPool::acquire(const uint8_t *source, size_t length) {
    ReferencedBuffer *buffer = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (denyLocked()) {
            return nullptr;
        }
        if (idle_.empty()) {
            // The allocation runs without the mutex, so other threads can use the pool meanwhile;
            // the counters need it again.
            lock.unlock();
            buffer = new (std::nothrow) ReferencedBuffer(this);
            if (buffer == nullptr) {
                return nullptr;
            }
            lock.lock();
            allocations_ += 1;
            cacheMisses_ += 1;
        } else {
            buffer = idle_.back();
            idle_.pop_back();
            pooledObjects_ -= 1;
            // Must come before assign below, which may change the capacity: the amount taken off
            // has to equal what release added.
            pooledBytes_ -= pooledSizeOf(*buffer);
            allocations_ += 1;
            cacheHits_ += 1;
        }
    }
    // A buffer returned by its sole holder comes back still counting that
    // reference (see ReferencedBuffer::release), which the caller now takes
    // over; the others come back at 0.
    if (buffer->getRefCount() == 0) {
        buffer->addRef();
    }
    // A recycled buffer can still carry the address length of its last use.
    if (!buffer->senderAddress().isFixed()) {
        buffer->senderAddress().setLength(0);
    }
    buffer->assign(source, length);
    return buffer;
}

void BufferPool::release(ReferencedBuffer *buffer) {
    if (buffer == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t size = pooledSizeOf(*buffer);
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
