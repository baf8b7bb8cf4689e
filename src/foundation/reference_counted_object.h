#pragma once

#include <atomic>
#include <cstdint>

// Intrusive reference count for objects shared across threads. A new object
// has a count of 0: whoever keeps it calls addRef first. The release that takes
// the count from 1 to 0 calls deleteThis, on the releasing thread.
class ReferenceCountedObject {
public:
    ReferenceCountedObject() = default;
    ReferenceCountedObject(const ReferenceCountedObject &) = delete;
    ReferenceCountedObject &operator=(const ReferenceCountedObject &) = delete;
    virtual ~ReferenceCountedObject() = default;

    virtual void addRef() { refCount_.fetch_add(1); }
    virtual void release() {
        if (refCount_.fetch_sub(1) == 1) {
            deleteThis();
        }
    }
    // Pooled classes override this to return the object to their pool.
    virtual void deleteThis() { delete this; }
    virtual int32_t getRefCount() const { return refCount_.load(std::memory_order_relaxed); }
    virtual void emptyHook() {}

protected:
    // The count read with acquire ordering, for a holder that decides from it
    // alone that it is the last one.
    int32_t refCountAcquire() const { return refCount_.load(std::memory_order_acquire); }

private:
    std::atomic<int32_t> refCount_{0};
};
