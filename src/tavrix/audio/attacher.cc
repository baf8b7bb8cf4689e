/*
 * Keeps a mutex-guarded list of owned helper objects, refusing nulls and duplicates so that each
 * is deleted once.
 */
#include "tavrix/audio/attacher.h"

#include <algorithm>

// During destruction this virtual call resolves to the class's own detachAll, not to an override.
Attacher::~Attacher() { detachAll(); }

void Attacher::attach(Attachable *object) {
    if (object == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(attached_.begin(), attached_.end(), object) == attached_.end()) {
        attached_.push_back(object);
    }
}

void Attacher::detach(Attachable *object) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find(attached_.begin(), attached_.end(), object);
    if (found != attached_.end()) {
        // Deleted with mutex_ held, so an Attachable's destructor must not call back into attach,
        // detach or detachAll.
        delete *found;
        attached_.erase(found);
    }
}

void Attacher::detachAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Attachable *object : attached_) {
        delete object;
    }
    attached_.clear();
}

const std::vector<Attacher::Attachable *> &Attacher::getAttached() const { return attached_; }
