#pragma once

// What any local user can do to a semaphore name that no daemon holds yet: a
// child process plants a whole semaphore under it, as the given user, and
// holds a lock on its file (flock LOCK_SH or LOCK_EX) until the squatter is
// destroyed. The name stays behind; the test removes it.

#include <sys/types.h>

#include <string>

class SemaphoreSquatter {
public:
    // uid 0 keeps the test's own user; another needs root.
    SemaphoreSquatter(const std::string &name, uid_t uid, mode_t mode, int lock);
    ~SemaphoreSquatter();
    SemaphoreSquatter(const SemaphoreSquatter &) = delete;
    SemaphoreSquatter &operator=(const SemaphoreSquatter &) = delete;

    // Whether the child made the semaphore and holds its lock.
    bool holding() const { return holding_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;  // closing it ends the child
    bool holding_ = false;
};
