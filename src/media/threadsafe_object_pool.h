#pragma once

#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "media/i_object_pool.h"
#include "media/i_pooled_object.h"

// Pool of T (an IPooledObject with a default constructor). Idle objects are
// reused last in, first out, so the most recently touched storage comes back
// first. Objects handed out are not tracked: their owners return or destroy
// them before the pool goes.
template <typename T>
class ThreadsafeObjectPool : public IObjectPool {
    static_assert(std::is_base_of<IPooledObject, T>::value, "pooled objects implement IPooledObject");

public:
    ThreadsafeObjectPool() = default;
    ~ThreadsafeObjectPool() override { clear(); }

    std::string statsText() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return statsTextLocked();
    }

    void trim() override {}

    void clear() override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (IPooledObject *object : idle_) {
            delete object;
        }
        idle_.clear();
        pooledBytes_ = 0;
        pooledObjects_ = 0;
    }

    IPooledObject *acquire() override { return acquireTyped(); }

    // acquire() with the concrete type.
    T *acquireTyped() {
        T *object = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (denyLocked()) {
                return nullptr;
            }
            if (idle_.empty()) {
                // Construction runs outside the lock so that other threads
                // are not held up by the allocation.
                lock.unlock();
                object = new (std::nothrow) T();
                if (object == nullptr) {
                    return nullptr;
                }
                object->setOwnerPool(this);
                lock.lock();
                allocations_ += 1;
                cacheMisses_ += 1;
            } else {
                object = static_cast<T *>(idle_.back());
                idle_.pop_back();
                pooledObjects_ -= 1;
                pooledBytes_ -= object->pooledSize();
                allocations_ += 1;
                cacheHits_ += 1;
            }
        }
        object->reset();
        return object;
    }

    void release(IPooledObject *object) override {
        if (object == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        uint64_t size = object->pooledSize();
        releases_ += 1;
        if (mustDeleteLocked(size)) {
            delete object;
            return;
        }
        object->reset();
        pooledBytes_ += object->pooledSize();
        pooledObjects_ += 1;
        idle_.push_back(object);
    }

private:
    // Idle objects, most recently returned at the back. A vector used as a
    // stack keeps its capacity, so steady-state traffic allocates nothing (a
    // deque would free and allocate blocks as it moves across one).
    std::vector<IPooledObject *> idle_;
};
