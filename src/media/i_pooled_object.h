#pragma once

#include <cstdint>

class IObjectPool;

// The face a pooled packet shows its pool. A packet has one owner at a time,
// which ends its use with release() exactly once.
class IPooledObject {
public:
    virtual ~IPooledObject() = default;
    // Clears lengths and read state; keeps the storage so reuse allocates
    // nothing.
    virtual void reset() = 0;
    virtual void setOwnerPool(IObjectPool *pool) = 0;
    // Back to the owner pool, or destroyed when there is none.
    virtual void release() = 0;
    // Bytes this object holds while idle: storage capacities + object size.
    virtual uint64_t pooledSize() const = 0;
};
