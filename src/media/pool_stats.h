#pragma once

#include <cstdint>

// Snapshot of one pool's limits and counters. Percentages are of the served
// acquisitions (allocations), so denialPercentage can exceed 100; all three
// are 0 while nothing has been served.
struct PoolStats {
    uint64_t maxPooledBytes = 0;
    uint64_t maxPooledObjects = 0;
    uint64_t maxActiveObjects = 0;
    uint64_t allocations = 0;
    uint64_t releases = 0;
    uint64_t cacheHits = 0;
    uint64_t cacheMisses = 0;
    uint64_t allocationDenials = 0;
    uint64_t pooledObjects = 0;
    uint64_t pooledBytes = 0;
    uint64_t activeObjects = 0;
    float hitPercentage = 0.0f;
    float missPercentage = 0.0f;
    float denialPercentage = 0.0f;
};
