#include "platform/named_semaphore.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Where the C library keeps named semaphores, as files "sem." + name.
constexpr const char *kSemaphoreFilePrefix = "/dev/shm/sem.";

// A name that disappears or changes between looking and opening is tried
// again a few times before giving up.
constexpr int kOpenAttempts = 4;

// How long a poster waits for another process's exclusive lock to go. A
// listener holds its lock shared; the exclusive lock is only ever taken for
// a moment, by a listener that closes or a poster that looks whether anybody
// listens, so one held longer is not a daemon's, and a poster never waits on
// it without bound.
constexpr int64_t kExclusiveLockWaitMs = 2000;
// Between two tries for the shared lock while another holds it exclusively.
constexpr long kLockRetryNs = 5 * 1000 * 1000;

int64_t monotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool validName(const std::string &name) { return !name.empty() && name.find('\0') == std::string::npos; }

std::string describe(const struct stat &st) {
    char text[96];
    snprintf(text, sizeof(text), "owned by uid %u, mode %04o, %lld bytes", static_cast<unsigned>(st.st_uid),
             static_cast<unsigned>(st.st_mode & 07777), static_cast<long long>(st.st_size));
    return text;
}

}  // namespace

NamedSemaphore::~NamedSemaphore() { close(); }

std::string NamedSemaphore::systemName(const std::string &name) {
    std::string result = "/";
    for (char c : name) {
        result += c == '/' ? '_' : c;
    }
    return result;
}

std::string NamedSemaphore::filePath(const std::string &name) {
    return kSemaphoreFilePrefix + systemName(name).substr(1);
}

// Looks at what the name holds, without following a link, and maps it only
// when it is what the caller may trust; the mapping then goes into sem_. A
// listener trusts only its own user's private semaphore, and holds the shared
// lock on it before it looks whether the name still leads there: a listener
// that closes last removes the name only under the exclusive lock, so what a
// listener holds is never removed under it.
//
// A poster takes the semaphore only while somebody holds a lock on it: when
// it can take the exclusive lock itself, no listener has it (one that ended
// without closing left it behind), and that is reported as nothing found
// with ENOENT. A lock on a semaphore that is not private is nobody's who
// listens (a listener replaces such a one), and is refused with EINVAL.
// Otherwise it takes the shared lock and keeps it until it closes, so that a
// listener closing meanwhile leaves the name, and the unit posted, to its
// next start instead of removing them. While another process holds the
// exclusive lock it looks again, until deadlineMs at most (EBUSY after
// that): the exclusive lock gone, the name may hold no listener at all.
NamedSemaphore::Found NamedSemaphore::inspect(const std::string &name, bool listening, int64_t deadlineMs,
                                              int &err) {
    err = 0;
    const std::string path = filePath(name);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        if (err == ENOENT) {
            return Found::kNothing;
        }
        if (err == ELOOP) {
            replaced_ = "a symbolic link";
            return Found::kUntrusted;
        }
        struct stat st;
        if (err == EACCES && lstat(path.c_str(), &st) == 0) {
            replaced_ = describe(st);  // what stands in the way
        }
        return Found::kFailed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        err = errno;
        ::close(fd);
        return Found::kFailed;
    }
    bool whole = S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == sizeof(sem_t);
    bool own = st.st_uid == geteuid() && (st.st_mode & 077) == 0;
    if (!whole || (listening && !own)) {
        ::close(fd);
        replaced_ = S_ISREG(st.st_mode) ? describe(st) : "not a regular file";
        err = EINVAL;
        return Found::kUntrusted;
    }
    int rc = 0;
    if (listening) {
        while ((rc = flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
        }
    } else {
        // Each look asks both: when the exclusive lock can be had, nobody
        // holds any; when it cannot but the shared one can, somebody holds a
        // shared lock, which only a listener does. When neither can, another
        // process holds the exclusive lock, and the look is made anew once it
        // goes, so that a lock seen after the wait is a listener's too and
        // not merely the exclusive one gone.
        for (;;) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                ::close(fd);  // gives the lock up
                err = ENOENT;
                return Found::kNothing;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EWOULDBLOCK) {
                rc = -1;
                break;
            }
            if ((st.st_mode & 077) != 0) {
                ::close(fd);
                replaced_ = describe(st);
                err = EINVAL;
                return Found::kUntrusted;
            }
            if ((rc = flock(fd, LOCK_SH | LOCK_NB)) == 0) {
                break;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EWOULDBLOCK) {
                break;
            }
            if (monotonicMs() >= deadlineMs) {
                ::close(fd);
                replaced_ = describe(st);
                err = EBUSY;
                return Found::kUntrusted;
            }
            const struct timespec pause = {0, kLockRetryNs};
            nanosleep(&pause, nullptr);
        }
    }
    if (rc != 0) {
        err = errno;
        ::close(fd);
        return Found::kFailed;
    }
    sem_t *sem = sem_open(systemName(name).c_str(), 0);
    if (sem == SEM_FAILED) {
        err = errno;
        ::close(fd);
        return err == ENOENT ? Found::kNothing : Found::kFailed;
    }
    // The name must still lead to the file that was checked.
    struct stat now;
    if (lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        sem_close(sem);
        ::close(fd);
        err = EAGAIN;
        return Found::kNothing;  // changed under us: look again
    }
    lockFd_ = fd;
    listening_ = listening;
    sem_ = sem;
    return Found::kTrusted;
}

int NamedSemaphore::open(const std::string &name) {
    close();
    replaced_.clear();
    if (!validName(name)) {
        return EINVAL;
    }
    const std::string system = systemName(name);
    int err = EAGAIN;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        sem_t *sem = sem_open(system.c_str(), O_CREAT | O_EXCL, 0600, 0);
        if (sem != SEM_FAILED) {
            // Made here, and opened again below under the lock: another
            // listener may open it, and close last, before this one is held.
            sem_close(sem);
        } else if (errno != EEXIST) {
            return errno;
        }
        switch (inspect(name, true, 0, err)) {
            case Found::kTrusted:
                name_ = name;
                return 0;
            case Found::kNothing:
                break;
            case Found::kUntrusted:
                if (sem_unlink(system.c_str()) != 0 && errno != ENOENT) {
                    return errno;
                }
                break;
            case Found::kFailed:
                return err;
        }
    }
    return err;
}

int NamedSemaphore::openForPost(const std::string &name) {
    close();
    replaced_.clear();
    if (!validName(name)) {
        return EINVAL;
    }
    // Never creates the semaphore: one made here would wait for a listener
    // that may never come, and, made by root, would keep the daemon's own
    // user from its name (the folder lets only the owner remove it).
    // One bound for every attempt: a name that keeps changing under an
    // exclusive lock does not make the wait longer.
    const int64_t deadlineMs = monotonicMs() + kExclusiveLockWaitMs;
    int err = EAGAIN;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        switch (inspect(name, false, deadlineMs, err)) {
            case Found::kTrusted:
                return 0;
            case Found::kUntrusted:
                return err == EBUSY ? EBUSY : EINVAL;  // left alone, and described
            case Found::kFailed:
                return err;
            case Found::kNothing:
                if (err == ENOENT) {
                    return ENOENT;
                }
                break;
        }
    }
    return err;
}

void NamedSemaphore::close() {
    if (lockFd_ >= 0) {
        // Nobody else holds the lock: no other listener has the semaphore,
        // and no poster is about to post to it. Converting the lock gives
        // the shared one up even when it fails, which is as well, since the
        // descriptor closes next.
        if (listening_ && flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
            struct stat held;
            struct stat named;
            const std::string path = filePath(name_);
            if (fstat(lockFd_, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino) {
                sem_unlink(systemName(name_).c_str());
            }
        }
        ::close(lockFd_);
        lockFd_ = -1;
        listening_ = false;
    }
    if (sem_ != nullptr) {
        sem_close(sem_);
        sem_ = nullptr;
    }
    name_.clear();
}

int NamedSemaphore::post() {
    if (sem_ == nullptr) {
        return EBADF;
    }
    return sem_post(sem_) == 0 ? 0 : errno;
}

int NamedSemaphore::waitFor(int32_t timeoutMs) {
    if (sem_ == nullptr) {
        return EBADF;
    }
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    int64_t ns = deadline.tv_nsec + static_cast<int64_t>(timeoutMs > 0 ? timeoutMs : 0) * 1000000;
    deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    while (sem_clockwait(sem_, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int NamedSemaphore::unlink(const std::string &name) {
    return sem_unlink(systemName(name).c_str()) == 0 ? 0 : errno;
}
