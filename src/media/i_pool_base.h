#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "media/pool_stats.h"

// Limits and statistics shared by every pool. A limit of 0 means "no limit".
// When maxPooledBytes is set it is the only idle limit consulted; otherwise
// maxPooledObjects is. maxActiveObjects bounds the objects handed out and not
// yet returned (allocations - releases): beyond it acquisitions fail instead
// of allocating.
//
// Thread-safe: every operation takes the pool mutex.
class IPoolBase {
public:
    IPoolBase() = default;
    IPoolBase(const IPoolBase &) = delete;
    IPoolBase &operator=(const IPoolBase &) = delete;
    virtual ~IPoolBase() = default;

    // "ALC:.., RLS:.., DEN:.. (..%), MPL:.., PLD:.., ACT:.., MAC:.., HIT:.. (..%),
    // MIS:.. (..%), PB:..", at most 255 characters.
    virtual std::string statsText() const = 0;
    virtual void setMaxPooledBytes(uint64_t bytes);
    virtual void setMaxPooledObjects(uint64_t count);
    virtual void setMaxActiveObjects(uint64_t count);
    virtual void getStats(PoolStats &stats) const;
    // Periodic maintenance hook for the owner's housekeeping.
    virtual void trim() = 0;

protected:
    // Callers hold mutex_.
    PoolStats statsLocked() const;
    std::string statsTextLocked() const;
    // Step 1 of every acquisition: true (and counted) when the active limit
    // refuses it.
    bool denyLocked() {
        if (maxActiveObjects_ != 0 && allocations_ - releases_ >= maxActiveObjects_) {
            allocationDenials_ += 1;
            return true;
        }
        return false;
    }
    // True when an object of `size` pooled bytes returning now must be
    // deleted rather than kept.
    bool mustDeleteLocked(uint64_t size) const {
        if (maxPooledBytes_ != 0) {
            return pooledBytes_ + size > maxPooledBytes_;
        }
        return maxPooledObjects_ != 0 && pooledObjects_ >= maxPooledObjects_;
    }

    mutable std::mutex mutex_;
    uint64_t maxPooledObjects_ = 0;
    uint64_t maxPooledBytes_ = 0;
    uint64_t maxActiveObjects_ = 0;
    uint64_t allocations_ = 0;
    uint64_t releases_ = 0;
    uint64_t cacheHits_ = 0;
    uint64_t cacheMisses_ = 0;
    uint64_t allocationDenials_ = 0;
    uint64_t pooledBytes_ = 0;
    uint64_t pooledObjects_ = 0;
};
