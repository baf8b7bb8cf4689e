/*
 * Stores a pool's limits and turns its counters into a snapshot or a line of text. The public
 * operations lock the mutex themselves, while the Locked ones expect it held, because one thread
 * must not lock a std::mutex twice. Derived pools update most of the counters read here as objects
 * come and go.
 */
#include "media/i_pool_base.h"

#include <cstdio>

// Lowering the limit frees nothing here; it takes effect when the next object returns.
void IPoolBase::setMaxPooledBytes(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxPooledBytes_ = bytes;
}

void IPoolBase::setMaxPooledObjects(uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxPooledObjects_ = count;
}

void IPoolBase::setMaxActiveObjects(uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxActiveObjects_ = count;
}

void IPoolBase::getStats(PoolStats &stats) const {
    std::lock_guard<std::mutex> lock(mutex_);
    stats = statsLocked();
}

PoolStats IPoolBase::statsLocked() const {
    PoolStats stats;
    stats.maxPooledBytes = maxPooledBytes_;
    stats.maxPooledObjects = maxPooledObjects_;
    stats.maxActiveObjects = maxActiveObjects_;
    stats.allocations = allocations_;
    stats.releases = releases_;
    stats.cacheHits = cacheHits_;
    stats.cacheMisses = cacheMisses_;
    stats.allocationDenials = allocationDenials_;
    stats.pooledObjects = pooledObjects_;
    stats.pooledBytes = pooledBytes_;
    // A denied acquisition is in neither count: 10 allocations, 7 releases and 2 denials leave 3
    // active.
    stats.activeObjects = allocations_ - releases_;
    if (allocations_ > 0) {
        float served = static_cast<float>(allocations_);
        stats.hitPercentage = static_cast<float>(cacheHits_) / served * 100.0f;
        stats.missPercentage = static_cast<float>(cacheMisses_) / served * 100.0f;
        // Denials are not part of the divisor, so this can pass 100: 4 allocations and 6 denials
        // give 150.
        stats.denialPercentage = static_cast<float>(allocationDenials_) / served * 100.0f;
    }
    return stats;
}

std::string IPoolBase::statsTextLocked() const {
    PoolStats s = statsLocked();
    char text[256];
    snprintf(text, sizeof(text),
             "ALC:%llu, RLS:%llu, DEN:%llu (%.2f%%), MPL:%zu, PLD:%zu, ACT:%zu, MAC:%zu, HIT:%llu (%.2f%%), "
             "MIS:%llu (%.2f%%), PB:%llu",
             static_cast<unsigned long long>(s.allocations), static_cast<unsigned long long>(s.releases),
             static_cast<unsigned long long>(s.allocationDenials), static_cast<double>(s.denialPercentage),
             static_cast<size_t>(s.maxPooledObjects), static_cast<size_t>(s.pooledObjects),
             static_cast<size_t>(s.activeObjects), static_cast<size_t>(s.maxActiveObjects),
             static_cast<unsigned long long>(s.cacheHits), static_cast<double>(s.hitPercentage),
             static_cast<unsigned long long>(s.cacheMisses), static_cast<double>(s.missPercentage),
             static_cast<unsigned long long>(s.pooledBytes));
    return text;
}
