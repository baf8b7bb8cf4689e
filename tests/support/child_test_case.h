#pragma once

// A test case run in a child process: this test program again, filtered to
// the one case, for a fault that only shows in a process of its own (a
// crash, the exit, another pid namespace). The case runs only when the
// variable its parent sets is there.

#include <sys/types.h>

#include <chrono>
#include <string>

// A child process, killed and reaped at the latest when this goes.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess() { kill9(); }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }
    // True, with the wait status, once the child has ended.
    bool ended(int &status);
    // Waits for the end; the wait status.
    int wait();
    void kill9();

private:
    pid_t pid_;
};

// The exit status of a child that may not have a pid namespace of its own.
constexpr int kNoPidNamespaceExit = 99;

// Starts this test program again, running only `testCase`, with this one's
// environment (less the sharding variables, which would filter the case out)
// and `variable` ("NAME=value"). Its output goes to `outputFile`, or only its
// standard output to /dev/null when that is empty. With `ownPidNamespace` it
// is pid 1 of a pid namespace of its own with a /proc of its own (as under
// "unshare --pid --fork --mount-proc"), and ends with kNoPidNamespaceExit
// when it may not mount that /proc. -1, errno set, when it cannot start.
pid_t startChildTestCase(const std::string &testCase, const std::string &variable, const std::string &outputFile,
                         bool ownPidNamespace = false);

// How a child case run to its end by runChildTestCase ended.
struct ChildTestCaseRun {
    bool started = false;
    // False when it was still running at the bound (it is killed then).
    bool ended = false;
    int status = 0;      // its wait status
    std::string output;  // what it wrote

    // It exited with 0, having passed its one test.
    bool passed() const;
};

// Runs `testCase` as startChildTestCase does, its output in `outputFile`, and
// waits for its end, no longer than `bound`.
ChildTestCaseRun runChildTestCase(const std::string &testCase, const std::string &variable,
                                  const std::string &outputFile, std::chrono::seconds bound);
