/*
 * Runs one test case in a fresh copy of this test program, so that a crash there leaves the parent
 * running. startChildTestCase builds the arguments and environment, then forks; the child
 * redirects its output and executes the program. ChildProcess holds the pid until the child is
 * reaped, and runChildTestCase joins both with a time limit.
 */
#include "support/child_test_case.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "support/test_certificates.h"
#include "support/wait_until.h"

extern char **environ;

bool ChildProcess::ended(int &status) {
    // A child never started or already reaped counts as ended, and status is left untouched.
    if (pid_ <= 0) return true;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    // Once reaped, the number may be given to another process, which kill9 must not hit.
    pid_ = -1;
    return true;
}

int ChildProcess::wait() {
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

void ChildProcess::kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    wait();
}

pid_t startChildTestCase(const std::string &testCase, const std::string &variable, const std::string &outputFile,
                         bool ownPidNamespace) {
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "GTEST_", 6) != 0) environment.emplace_back(*entry);
    }
    environment.push_back(variable);
    std::vector<char *> envp;
    // These point into the strings, so environment must not change from here on.
    for (auto &entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::error_code ignored;
    std::string program = std::filesystem::read_symlink("/proc/self/exe", ignored).string();
    std::string filter = "--gtest_filter=" + testCase;
    char *argv[] = {program.data(), filter.data(), nullptr};
    const char *output = outputFile.empty() ? "/dev/null" : outputFile.c_str();

    // Like fork, in a new pid and mount namespace when asked. The child only
    // makes system calls until it runs the program again.
    const pid_t child = ownPidNamespace ? static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | SIGCHLD,
                                                                     nullptr, nullptr, nullptr, nullptr))
                                        : fork();
    // The parent leaves here with the pid, or -1; only the child goes on.
    if (child != 0) return child;
    // Mounts are made private first, or the new /proc could spread to the parent's namespace.
    if (ownPidNamespace && (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)) {
        _exit(kNoPidNamespaceExit);
    }
    const int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // The duplicate does not inherit O_CLOEXEC, so it survives execve while fd closes.
        dup2(fd, STDOUT_FILENO);
        if (!outputFile.empty()) dup2(fd, STDERR_FILENO);
    }
    execve(argv[0], argv, envp.data());
    // Skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
}

bool ChildTestCaseRun::passed() const {
    // The text is needed as well, since a filter that matches no case also exits with 0.
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           output.find("[  PASSED  ] 1 test.") != std::string::npos;
}

ChildTestCaseRun runChildTestCase(const std::string &testCase, const std::string &variable,
                                  const std::string &outputFile, std::chrono::seconds bound) {
    ChildTestCaseRun run;
    ChildProcess child(startChildTestCase(testCase, variable, outputFile));
    run.started = child.started();
    if (!run.started) return run;
    run.ended = waitUntil([&] { return child.ended(run.status); }, bound);
    // After a timeout this is only the output so far; child is killed on return.
    const std::vector<uint8_t> bytes = readBinaryFile(outputFile);
    run.output.assign(bytes.begin(), bytes.end());
    return run;
}
