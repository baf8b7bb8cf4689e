#pragma once

// A counting semaphore that other processes reach by name: the system name is
// "/" followed by the given name with every "/" turned into "_". Each
// listener (open) holds a shared lock on the semaphore's file, and the last
// one to close removes the name, so a clean end leaves nothing behind; a
// listener that crashed leaves it for the next one of its user to adopt. A
// process that only raises the signal (openForPost) never creates, repairs or
// removes the name, and opens it only while a listener holds it: a signal
// raised while nobody listens is refused, not kept. Not synchronised: one
// owner thread may open and close it; post and waitFor may run on any thread
// while it is open.
//
// Anybody may create a name in the shared semaphore folder first, so what is
// found there is trusted only when it is a whole semaphore that this user owns
// and nobody else may use (mode 0600). A listener removes anything else and
// makes its own: adopting a planted one would let its maker post at will, or
// cut the file short so that the next wait ends the process with SIGBUS.

#include <semaphore.h>

#include <cstdint>
#include <string>

class NamedSemaphore {
public:
    NamedSemaphore() = default;
    NamedSemaphore(const NamedSemaphore &) = delete;
    NamedSemaphore &operator=(const NamedSemaphore &) = delete;
    ~NamedSemaphore();

    // For the listening side: opens this user's private semaphore of that
    // name, or creates it (mode 0600, count 0). Anything else found under the
    // name is removed first and described by replaced(). Returns 0 or an errno
    // value (EPERM or EACCES when the other owner's entry cannot be removed).
    int open(const std::string &name);
    // For a process that only raises the signal: opens the semaphore of that
    // name whoever owns it (the system still checks the right to open it)
    // while a listener holds it, and holds a shared lock on it until closed,
    // so that a listener closing meanwhile leaves the name, and what is posted,
    // to the next listener. ENOENT when no listener has the name (nothing
    // under it, or a semaphore that nobody holds, which is left as it is).
    // Never waits long: a listener's lock is shared, so an exclusive lock
    // that outlasts a moment (two seconds) is not a listener's, and is
    // refused with EBUSY. Something that is not a whole semaphore, or one
    // that is not private yet locked (no listener holds such a one), is
    // refused with EINVAL. What it refused is left alone, and described by
    // replaced(). Returns 0 or an errno value.
    int openForPost(const std::string &name);
    // Closes it; the last listener of the name also removes the name.
    void close();
    bool isOpen() const { return sem_ != nullptr; }

    // What the last open found and removed ("owned by uid 1000, mode 0666,
    // 32 bytes"), or, when it failed with EACCES or EPERM, what it found and
    // could neither use nor remove; what the last openForPost refused or could
    // not open; empty when it found nothing of the kind.
    const std::string &replaced() const { return replaced_; }

    // Raises the count by one. Returns 0 or an errno value.
    int post();
    // Takes one unit, waiting at most timeoutMs on the monotonic clock.
    // Returns 0 when a unit was taken, ETIMEDOUT, or another errno value.
    int waitFor(int32_t timeoutMs);

    static std::string systemName(const std::string &name);
    // The file behind the system name.
    static std::string filePath(const std::string &name);
    // Removes the name from the system; users that have it open keep it.
    static int unlink(const std::string &name);

private:
    enum class Found { kNothing, kTrusted, kUntrusted, kFailed };
    // deadlineMs (monotonic) bounds a poster's wait for the shared lock.
    Found inspect(const std::string &name, bool listening, int64_t deadlineMs, int &err);

    sem_t *sem_ = nullptr;
    // The descriptor of the semaphore's file that holds the shared lock
    // (flock), a listener's or a poster's; -1 when not open.
    int lockFd_ = -1;
    bool listening_ = false;
    std::string name_;
    std::string replaced_;
};
