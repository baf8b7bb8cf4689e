/*
 * Forks a child that plants and locks the semaphore, with two pipes joining the processes. The
 * child reports one byte, 'y' or 'n', and the constructor blocks until it arrives. The child then
 * waits until the destructor closes the release pipe.
 */
#include "support/semaphore_squatter.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/named_semaphore.h"

SemaphoreSquatter::SemaphoreSquatter(const std::string &name, uid_t uid, mode_t mode, int lock) {
    int ready[2];
    int release[2];
    // Close-on-exec: a program a test starts meanwhile must not inherit the
    // release pipe's write end, which would keep the squatter, and its lock,
    // alive until that program exits.
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    if (pipe2(release, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    const std::string systemName = NamedSemaphore::systemName(name);
    const std::string file = NamedSemaphore::filePath(name);
    pid_ = fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        char held = 'n';
        // Group first: after setuid() the child would no longer have the privilege to change it.
        if (uid == 0 || (setgid(uid) == 0 && setuid(uid) == 0)) {
            // Otherwise the inherited umask would strip bits from mode.
            umask(0);
            sem_t *planted = sem_open(systemName.c_str(), O_CREAT | O_EXCL, mode, 0);
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (planted != SEM_FAILED && fd >= 0 && flock(fd, lock) == 0) held = 'y';
        }
        if (write(ready[1], &held, 1) == 1) {
            char ignored;
            while (read(release[0], &ignored, 1) > 0) {
            }
        }
        _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char held = 'n';
    // A child that dies early gives end of file here, so holding_ becomes false.
    holding_ = pid_ > 0 && read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
}

SemaphoreSquatter::~SemaphoreSquatter() {
    // Must precede waitpid(), or the child would never see end of file and the wait would hang.
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
}
