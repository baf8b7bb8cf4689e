#pragma once

// One external command run by the system shell ("/bin/sh -c <line>") in a
// process group of its own, so that the command and everything it starts can be
// killed together. Its standard output and standard error share one pipe, in
// the order written; its standard input is /dev/null; no other descriptor of
// this process reaches it. Not synchronised: one owner thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

class ShellProcess {
public:
    enum StartResult : int32_t {
        kStarted = 0,
        kPipeFailed = 1,   // no pipe could be made; error() holds errno
        kSpawnFailed = 2,  // the shell could not be started; error() holds errno
    };

    ShellProcess() = default;
    ShellProcess(const ShellProcess &) = delete;
    ShellProcess &operator=(const ShellProcess &) = delete;
    // A command still running is killed with its group and reaped.
    ~ShellProcess();

    StartResult start(const char *commandLine);
    int error() const { return error_; }
    pid_t pid() const { return pid_; }

    // Reads what the command wrote, waiting at most waitMs (0: do not wait).
    // Returns the count read (> 0), 0 once every writer has closed the pipe,
    // -1 when nothing arrived in time.
    ssize_t readOutput(char *buffer, size_t size, int32_t waitMs);

    // Non-blocking: true once the shell has ended (it is then reaped). The
    // status is its exit code, 128 + the signal that ended it, or -1 when the
    // system no longer knows it.
    bool pollExit(int32_t &status);

    // Sends SIGKILL to the command's whole process group and reaps the shell.
    void killGroupAndReap();

private:
    void closeOutput();

    pid_t pid_ = -1;
    int outputFd_ = -1;
    int error_ = 0;
    bool reaped_ = true;
};
