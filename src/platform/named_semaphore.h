#pragma once

// A counting semaphore that other processes reach by name: the system name is
// "/" followed by the given name with every "/" turned into "_". It is created
// on first use with mode 0600 and an initial count of 0, and outlives the
// processes that use it, so a signal raised while nobody listens waits for the
// next listener. Not synchronised: one owner thread may open and close it;
// post and waitFor may run on any thread while it is open.

#include <semaphore.h>

#include <cstdint>
#include <string>

class NamedSemaphore {
public:
    NamedSemaphore() = default;
    NamedSemaphore(const NamedSemaphore &) = delete;
    NamedSemaphore &operator=(const NamedSemaphore &) = delete;
    ~NamedSemaphore();

    // Creates or opens the semaphore. Returns 0 or an errno value.
    int open(const std::string &name);
    void close();
    bool isOpen() const { return sem_ != nullptr; }

    // Raises the count by one. Returns 0 or an errno value.
    int post();
    // Takes one unit, waiting at most timeoutMs on the monotonic clock.
    // Returns 0 when a unit was taken, ETIMEDOUT, or another errno value.
    int waitFor(int32_t timeoutMs);

    static std::string systemName(const std::string &name);
    // Removes the name from the system; users that have it open keep it.
    static int unlink(const std::string &name);

private:
    sem_t *sem_ = nullptr;
};
