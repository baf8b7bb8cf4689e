#include "platform/shell_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Keeps a descriptor out of 0..2, where dup2 onto itself would not clear
// close-on-exec in the child.
int moveAboveStdio(int fd) {
    if (fd > 2) {
        return fd;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

int32_t decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

}  // namespace

ShellProcess::~ShellProcess() {
    if (!reaped_) {
        killGroupAndReap();
    }
    closeOutput();
}

ShellProcess::StartResult ShellProcess::start(const char *commandLine) {
    error_ = 0;
    int fds[2];
    // Close-on-exec: children started by other threads at the same time must
    // not inherit our ends, or our reads would never see the end of output.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = errno;
        return kPipeFailed;
    }
    int readFd = moveAboveStdio(fds[0]);
    int writeFd = moveAboveStdio(fds[1]);
    if (readFd < 0 || writeFd < 0) {
        error_ = errno;
        if (readFd >= 0) ::close(readFd);
        if (writeFd >= 0) ::close(writeFd);
        return kPipeFailed;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeFd, 1);
    posix_spawn_file_actions_adddup2(&actions, writeFd, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // A fresh process group (pgid = the child's pid), an empty signal mask and
    // default dispositions: this process ignores SIGPIPE, which the command
    // must not inherit. The normal scheduling class, whatever thread starts
    // it: a command started from a real-time thread must not run real-time.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    struct sched_param normal {};
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setschedpolicy(&attr, SCHED_OTHER);
    posix_spawnattr_setschedparam(&attr, &normal);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSCHEDULER);

    char shell[] = "/bin/sh";
    char argv0[] = "sh";
    char dashC[] = "-c";
    char *argv[] = {argv0, dashC, const_cast<char *>(commandLine != nullptr ? commandLine : ""), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, shell, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(writeFd);
    if (rc != 0) {
        ::close(readFd);
        error_ = rc;
        return kSpawnFailed;
    }
    pid_ = pid;
    outputFd_ = readFd;
    reaped_ = false;
    return kStarted;
}

ssize_t ShellProcess::readOutput(char *buffer, size_t size, int32_t waitMs) {
    if (outputFd_ < 0) {
        return 0;
    }
    struct pollfd pfd = {outputFd_, POLLIN, 0};
    int ready = poll(&pfd, 1, waitMs < 0 ? 0 : waitMs);
    if (ready < 0) {
        return errno == EINTR ? -1 : 0;
    }
    if (ready == 0) {
        return -1;
    }
    ssize_t n = read(outputFd_, buffer, size);
    if (n > 0) {
        return n;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return -1;
    }
    // End of output, or a read error that will not go away.
    closeOutput();
    return 0;
}

bool ShellProcess::pollExit(int32_t &status) {
    if (reaped_) {
        return true;
    }
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) {
        return false;
    }
    reaped_ = true;
    // ECHILD: someone else reaped it (SIGCHLD ignored); the status is lost.
    status = r == pid_ ? decodeStatus(raw) : -1;
    return true;
}

void ShellProcess::killGroupAndReap() {
    if (reaped_) {
        return;
    }
    kill(-pid_, SIGKILL);
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

void ShellProcess::closeOutput() {
    if (outputFd_ >= 0) {
        ::close(outputFd_);
        outputFd_ = -1;
    }
}
