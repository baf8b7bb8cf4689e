// Election machines in separate processes (the node runner test program),
// killed and restarted as a crashing daemon would be.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/net_namespace.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace {

using std::chrono::seconds;

// One runner process, the last state it printed for "R" and when it said
// its machine had started.
class RunnerProcess {
public:
    // Starts the runner with its standard output on a pipe and a thread reading the other end.
    // O_CLOEXEC keeps both pipe ends out of this and later runners; the copy made by dup2() does
    // not inherit the flag and survives the exec. If the pipe cannot be made, the object stays
    // inert and its state empty.
    RunnerProcess(const std::string &nodeFile) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipeFds[1], 1);
            execl(TAVRIX_NSM_NODE_RUNNER, TAVRIX_NSM_NODE_RUNNER, nodeFile.c_str(), static_cast<char *>(nullptr));
            // Reached only if the exec fails; _exit() ends the child without running the parent's
            // exit handlers in it.
            _exit(127);
        }
        // While the parent held this end open, the reader would never see the end of the pipe and
        // the join would hang.
        close(pipeFds[1]);
        readFd_ = pipeFds[0];
        reader_ = std::thread([this] { readLines(); });
    }
    // The order matters: killing the child closes the last write end, which ends the reader, and
    // only then may its descriptor be closed.
    ~RunnerProcess() {
        kill(SIGKILL);
        if (reader_.joinable()) reader_.join();
        if (readFd_ >= 0) close(readFd_);
    }
    // Waits for the process to end, so the signal must be one that ends it. Clearing pid_ makes a
    // second call, such as the destructor's, do nothing.
    void kill(int signal) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // Keeps the last printed state even after the process has died.
    std::string state() {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_;
    }
    std::optional<std::chrono::steady_clock::time_point> startedAt() {
        std::lock_guard<std::mutex> lock(mutex_);
        return startedAt_;
    }

private:
    // A read may end in mid-line, so the rest stays in `pending`: "state R ACT" followed by "IVE"
    // and a line break yields ACTIVE once.
    void readLines() {
        std::string pending;
        char buffer[512];
        for (;;) {
            ssize_t n = read(readFd_, buffer, sizeof(buffer));
            if (n <= 0) return;
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                std::lock_guard<std::mutex> lock(mutex_);
                if (line.rfind("started ", 0) == 0) startedAt_ = std::chrono::steady_clock::now();
                if (line.rfind("state R ", 0) != 0) continue;
                state_ = line.substr(line.rfind(' ') + 1);
            }
        }
    }

    pid_t pid_ = -1;
    int readFd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string state_;
    std::optional<std::chrono::steady_clock::time_point> startedAt_;
};

// The id goes in unescaped, so it must be plain text. The shared group, port and resource make the
// nodes compete for R.
std::string nodeJson(const std::string &id, int priority) {
    return R"({"id":")" + id + R"(","multicastInterfaceName":"lo","stateMachine":{"id":")" + id +
           R"(","networking":{"address":"239.8.4.1","port":45841},"resources":[{"id":"R","priority":)" +
           std::to_string(priority) + "}]}}";
}

TEST(NsmNodeProcessesTest, KilledOwnerIsReplacedAndTakesBackWithHigherPriority) {
    NetNamespace ns;
    ASSERT_TRUE(ns.enter()) << ns.error();
    ScopedTempDir dir;
    std::map<std::string, std::unique_ptr<RunnerProcess>> runners;
    for (const char *id : {"p1", "p2", "p3"}) {
        ASSERT_TRUE(writeTextFile(dir.file(id), nodeJson(id, 1)));
        runners[id] = std::make_unique<RunnerProcess>(dir.file(id));
    }
    auto activeOnes = [&] {
        std::vector<std::string> active;
        for (auto &runner : runners) {
            if (runner.second && runner.second->state() == "ACTIVE") active.push_back(runner.first);
        }
        return active;
    };
    ASSERT_TRUE(waitUntil([&] { return activeOnes().size() == 1; }, seconds(30)));
    std::string owner = activeOnes()[0];

    runners[owner]->kill(SIGKILL);
    // The dead runner's last state was ACTIVE and would still be counted; activeOnes() skips the
    // empty entry.
    runners[owner].reset();
    auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return activeOnes().size() == 1; }, seconds(30)));
    EXPECT_LE(std::chrono::steady_clock::now() - killed, seconds(10));

    // The file must be rewritten before the new process starts and reads it. Priority 9 now beats
    // the others' 1.
    ASSERT_TRUE(writeTextFile(dir.file(owner), nodeJson(owner, 9)));
    runners[owner] = std::make_unique<RunnerProcess>(dir.file(owner));
    // Exact equality also requires the interim owner to have given up R.
    ASSERT_TRUE(waitUntil([&] { return activeOnes() == std::vector<std::string>{owner}; }, seconds(30)));
    const auto takenBack = std::chrono::steady_clock::now();
    // Timed from its machine's start, not from the fork: on a loaded
    // machine a sanitized process takes seconds to load and read its node.
    const auto restarted = runners[owner]->startedAt();
    ASSERT_TRUE(restarted.has_value());
    EXPECT_LE(takenBack - *restarted, seconds(7));
}

}  // namespace
