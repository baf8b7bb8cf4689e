#pragma once

#include "media/i_pool_base.h"

class IPooledObject;

// A pool of single-owner objects (packets).
class IObjectPool : public IPoolBase {
public:
    // Destroys every idle object; counters other than pooledObjects and
    // pooledBytes keep their values.
    virtual void clear() = 0;
    // A reset object, or null when the active limit refuses.
    virtual IPooledObject *acquire() = 0;
    // Takes an object back (null is ignored); it is kept or, over the idle
    // limit, destroyed.
    virtual void release(IPooledObject *object) = 0;
};
