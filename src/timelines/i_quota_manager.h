#pragma once

#include <cstddef>

// The process-wide memory budget of timeline audio buffers. Buffers ask for
// bytes before they grow and give them back when their memory is released.
// Implementations may be called from any thread, also while the caller holds
// the implementation's own (recursive) lock.
class IQuotaManager {
public:
    virtual ~IQuotaManager() = default;
    // The bytes granted: at most `bytes`, 0 when none are left.
    virtual size_t allocateQuotaBytes(size_t bytes) = 0;
    virtual void releaseQuotaBytes(size_t bytes) = 0;
};
