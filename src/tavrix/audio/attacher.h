#pragma once

#include <mutex>
#include <vector>

// An owning list of polymorphic helpers hung on an object (the inbound RTP
// processor keeps its per-talker extras here). Deleting the attacher deletes
// what it holds.
class Attacher {
public:
    // Anything an Attacher can own.
    class Attachable {
    public:
        virtual ~Attachable() = default;
    };

    Attacher() = default;
    Attacher(const Attacher &) = delete;
    Attacher &operator=(const Attacher &) = delete;
    virtual ~Attacher();

    // Takes ownership unless the object is already held.
    virtual void attach(Attachable *object);
    // Deletes the first held entry equal to object and removes it.
    virtual void detach(Attachable *object);
    virtual void detachAll();
    // The held list itself, unlocked: only for the owner's own thread.
    virtual const std::vector<Attachable *> &getAttached() const;

private:
    std::mutex mutex_;
    std::vector<Attachable *> attached_;
};
