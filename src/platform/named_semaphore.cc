#include "platform/named_semaphore.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>

NamedSemaphore::~NamedSemaphore() { close(); }

std::string NamedSemaphore::systemName(const std::string &name) {
    std::string result = "/";
    for (char c : name) {
        result += c == '/' ? '_' : c;
    }
    return result;
}

int NamedSemaphore::open(const std::string &name) {
    close();
    if (name.empty() || name.find('\0') != std::string::npos) {
        return EINVAL;
    }
    sem_t *sem = sem_open(systemName(name).c_str(), O_CREAT, 0600, 0);
    if (sem == SEM_FAILED) {
        return errno;
    }
    sem_ = sem;
    return 0;
}

void NamedSemaphore::close() {
    if (sem_ != nullptr) {
        sem_close(sem_);
        sem_ = nullptr;
    }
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
