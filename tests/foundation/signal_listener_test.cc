#include "foundation/signal_listener.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/named_semaphore.h"
#include "support/recording_logger.h"
#include "support/semaphore_squatter.h"

namespace {

// A second user's listener on a name that the first user's semaphore holds
// cannot remove it from the shared folder: the start fails and says whose
// the name is, not only the error number.
TEST(SignalListener, ANameHeldByAnotherUserIsNamedAsTheCause) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two users";
    }
    const std::string name = "tavrix-test-foreign-" + std::to_string(getpid());
    NamedSemaphore owner;
    ASSERT_EQ(owner.open(name), 0);

    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(10);
        }
        RecordingLogger log;
        log.install();
        Sys::SignalListener listener;
        if (listener.start(name.c_str(), [](void *) {}, nullptr)) _exit(11);
        if (log.linesContaining("CreateSemaphoreA failed with errno=13").size() != 1) _exit(12);
        const std::string cause = "the name '" + name + "' belongs to another user (owned by uid 0, mode 0600";
        if (listener.failureCause().rfind(cause, 0) != 0) _exit(13);
        if (log.linesContaining(cause).size() != 1) _exit(14);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failed step (10 = could not become nobody)";
    owner.close();
    NamedSemaphore::unlink(name);
}

#ifdef TAVRIX_SIGNAL_TOOL
// A daemon's listener run by another user (nobody) in a child process, driven
// one step at a time through a pipe: 'S' starts it, 'T' stops it, 'u' raises
// the signal as that user (as tavrix-signal does), 'W' waits for the next
// callback. Each step answers one byte.
class ListenerOfNobody {
public:
    explicit ListenerOfNobody(const std::string &name) {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            _exit(serve(name, toChild[0], fromChild[1]));
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        out_ = toChild[1];
        in_ = fromChild[0];
    }
    ~ListenerOfNobody() {
        ::close(out_);  // ends the child
        ::close(in_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    // The child's answer to one step, or -1 when it is gone.
    int ask(char step) {
        unsigned char answer = 0;
        if (write(out_, &step, 1) != 1 || read(in_, &answer, 1) != 1) {
            return -1;
        }
        return answer;
    }

    // Answers of the steps.
    static constexpr int kDone = 0;
    static constexpr int kFailed = 1;
    static constexpr int kNobodyListens = 2;
    static constexpr int kNotUser = 3;

private:
    static int serve(const std::string &name, int in, int out) {
        const bool nobody = setgid(65534) == 0 && setuid(65534) == 0;
        std::mutex mutex;
        std::condition_variable changed;
        int callbacks = 0;
        int waited = 0;
        Sys::SignalListener listener;
        char step;
        while (read(in, &step, 1) == 1) {
            unsigned char answer = kFailed;
            if (!nobody) {
                answer = kNotUser;
            } else if (step == 'S') {
                answer = listener.start(
                             name.c_str(),
                             [&](void *) {
                                 std::lock_guard<std::mutex> lock(mutex);
                                 ++callbacks;
                                 changed.notify_all();
                             },
                             nullptr)
                             ? kDone
                             : kFailed;
            } else if (step == 'T') {
                listener.stop();
                answer = kDone;
            } else if (step == 'u') {
                NamedSemaphore semaphore;
                const int err = semaphore.openForPost(name);
                answer = err == ENOENT ? kNobodyListens : err == 0 && semaphore.post() == 0 ? kDone : kFailed;
            } else if (step == 'W') {
                // Exactly one more callback: a lost raise times out, a
                // spurious one shows at the next wait.
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait_for(lock, std::chrono::seconds(10), [&] { return callbacks > waited; });
                answer = callbacks == waited + 1 ? kDone : kFailed;
                waited = callbacks;
            }
            if (write(out, &answer, 1) != 1) {
                break;
            }
        }
        listener.stop();
        return 0;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
};

// Runs tavrix-signal as this process's user (root); its exit code and what it
// wrote. One that runs for a minute is killed (-1).
int raiseWithTool(const std::string &name, std::string &output) {
    const std::string command = "timeout -s KILL 60 " + std::string(TAVRIX_SIGNAL_TOOL) + " '" + name + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    output.clear();
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    const int status = pclose(pipe);
    return WIFEXITED(status) && WEXITSTATUS(status) != 128 + SIGKILL ? WEXITSTATUS(status) : -1;
}

// Another local user may plant a whole semaphore under a name that no daemon
// holds and keep it locked. A daemon's listener holds its lock shared on a
// private semaphore, and an exclusive lock only for a moment: anything else
// is not a daemon listening, and root's raise is refused at once, or after a
// short wait for an exclusive lock, with a line naming the file's owner. It
// posts nothing and leaves the name as it is.
TEST(SignalListener, ARaiseOnANameAnotherUserHoldsLockedIsRefusedSoon) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant the name as another user";
    }
    const std::string name = "tavrix-test-squatted-" + std::to_string(getpid());
    struct Case {
        const char *what;
        mode_t mode;
        int lock;
        const char *why;
    } const cases[] = {
        {"private, locked exclusively", 0600, LOCK_EX, "a process that is not a listening daemon holds it locked"},
        {"open to all, locked exclusively", 0644, LOCK_EX, "it is not a daemon's semaphore"},
        {"open to all, locked shared", 0666, LOCK_SH, "it is not a daemon's semaphore"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SemaphoreSquatter squatter(name, 65534, c.mode, c.lock);
        ASSERT_TRUE(squatter.holding());
        std::string output;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(raiseWithTool(name, output), 1) << output;
        // Its promise is a wait of at most two seconds; the rest of the bound
        // is the start of a sanitized program on a loaded two-core machine.
        // A tool that waited twice, or on the lock itself, exceeds it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << output;
        char mode[8];
        snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(c.mode));
        EXPECT_NE(output.find("tavrix-signal: cannot raise '" + name + "': " + c.why + " (owned by uid 65534, mode " +
                              mode + ", "),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find(": nothing raised"), std::string::npos) << output;

        struct stat st;
        EXPECT_EQ(lstat(NamedSemaphore::filePath(name).c_str(), &st), 0) << "the name was removed";
        EXPECT_EQ(st.st_uid, 65534u);
        sem_t *planted = sem_open(NamedSemaphore::systemName(name).c_str(), 0);
        ASSERT_NE(planted, SEM_FAILED);
        int value = -1;
        EXPECT_EQ(sem_getvalue(planted, &value), 0);
        EXPECT_EQ(value, 0) << "a unit was posted";
        sem_close(planted);
        NamedSemaphore::unlink(name);
    }
}

// What a raise by the tool did while another process held the exclusive lock
// on the name's file.
struct RaisePastALock {
    int code = -1;  // its exit code; -1 when it did not end within a minute
    std::string output;
    bool seenWaiting = false;  // the lock went while the tool waited for it
};

// Runs tavrix-signal on `name` while `holder` (a descriptor the tool does
// not inherit) holds the exclusive lock on the name's file, and closes
// `holder` once the tool is seen asleep: after it has opened that file, the
// tool sleeps only between two looks at a lock held exclusively, so the lock
// then goes within its wait, whatever the machine's load.
RaisePastALock raiseWhileTheLockGoes(const std::string &name, int holder) {
    RaisePastALock raise;
    const int watch = inotify_init1(IN_CLOEXEC);
    int out[2] = {-1, -1};
    if (watch < 0 || inotify_add_watch(watch, NamedSemaphore::filePath(name).c_str(), IN_OPEN) < 0 ||
        pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no inotify watch or pipe: " << strerror(errno);
        ::close(holder);
        return raise;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        execl(TAVRIX_SIGNAL_TOOL, TAVRIX_SIGNAL_TOOL, name.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ::close(out[1]);
    struct pollfd opened = {watch, POLLIN, 0};
    EXPECT_EQ(poll(&opened, 1, 60000), 1) << "the tool never opened the semaphore's file";
    const std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid > 0 && std::chrono::steady_clock::now() < giveUp) {
        // The state follows the command's name in parentheses.
        std::string stat;
        if (FILE *file = fopen(statPath.c_str(), "re")) {
            char line[512];
            if (fgets(line, sizeof(line), file) != nullptr) {
                stat = line;
            }
            fclose(file);
        }
        const size_t end = stat.rfind(") ");
        const char state = end == std::string::npos ? 'Z' : stat[end + 2];
        if (state == 'S') {
            raise.seenWaiting = true;
            break;
        }
        if (state == 'Z' || state == 'X') {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(holder);
    char buffer[256];
    struct pollfd readable = {out[0], POLLIN, 0};
    while (poll(&readable, 1, 60000) == 1) {
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        raise.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    ::close(watch);
    if (pid > 0) {
        kill(pid, SIGKILL);  // a tool still running after a minute
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            raise.code = WEXITSTATUS(status);
        }
    }
    return raise;
}

// An exclusive lock is only ever held for a moment, by a listener that
// closes or a poster that looks whether anybody listens: the tool waits for
// it to go, and then raises only where a listener's lock is seen. Here
// nobody listens: once the lock it waited for goes, it raises nothing and
// says that no daemon listens.
TEST(SignalListener, ARaiseThatWaitedForAnExclusiveLockRaisesNothingWhereNobodyListens) {
    const std::string name = "tavrix-test-waited-" + std::to_string(getpid());
    struct Cleanup {
        const std::string &name;
        ~Cleanup() { NamedSemaphore::unlink(name); }
    } cleanup{name};
    // Whole and private, as a listener's.
    sem_t *made = sem_open(NamedSemaphore::systemName(name).c_str(), O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(made, SEM_FAILED);
    sem_close(made);
    // This thread kept from running for the tool's whole two-second wait
    // leaves the tool refusing the lock as held: only then is it tried again.
    RaisePastALock raise;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int holder = ::open(NamedSemaphore::filePath(name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX), 0);
        raise = raiseWhileTheLockGoes(name, holder);
        if (raise.output.find("holds it locked") == std::string::npos) {
            break;
        }
    }
    ASSERT_TRUE(raise.seenWaiting) << raise.output;
    EXPECT_EQ(raise.code, 1) << raise.output;
    EXPECT_EQ(raise.output, "tavrix-signal: no daemon listens on '" + name + "': nothing raised\n");

    sem_t *left = sem_open(NamedSemaphore::systemName(name).c_str(), 0);
    ASSERT_NE(left, SEM_FAILED);
    int value = -1;
    EXPECT_EQ(sem_getvalue(left, &value), 0);
    EXPECT_EQ(value, 0) << "a unit was posted";
    sem_close(left);
}

// Whatever the order of a daemon's starts, clean stops and raises by root or
// by the daemon's own user, its next start listens on its name and every
// later raise reaches it. A raise while it does not listen is refused, says
// so, and leaves nothing under the name (a semaphore root made there could
// be neither used nor removed by the daemon's user).
TEST(SignalListener, RaisesByRootOrTheOwnUserInAnyOrderNeverDeafenTheNextStart) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to raise the signal as another user than the listener's";
    }
    // 'S' start, 'T' clean stop, 'r' root raises, 'u' the listener's user raises.
    const char *const orders[] = {
        "rSrTrSurT",
        "urSruTruSurT",
        "SuTrrSTrSrT",
    };
    const std::string name = "tavrix-test-root-raise-" + std::to_string(getpid());
    const std::string file = NamedSemaphore::filePath(name);
    struct Cleanup {
        const std::string &name;
        ~Cleanup() { NamedSemaphore::unlink(name); }
    } cleanup{name};
    auto present = [&file] {
        struct stat st;
        return lstat(file.c_str(), &st) == 0;
    };
    for (const char *order : orders) {
        SCOPED_TRACE(order);
        ASSERT_FALSE(present());
        ListenerOfNobody daemon(name);
        bool listening = false;
        for (const char *step = order; *step != '\0'; ++step) {
            SCOPED_TRACE(std::string("step ") + std::to_string(step - order) + " '" + *step + "'");
            if (*step == 'S' || *step == 'T') {
                ASSERT_EQ(daemon.ask(*step), ListenerOfNobody::kDone)
                    << "1 = failed, 3 = the child could not become nobody";
                listening = *step == 'S';
                continue;
            }
            if (*step == 'r') {
                std::string output;
                const int code = raiseWithTool(name, output);
                if (listening) {
                    EXPECT_EQ(code, 0) << output;
                } else {
                    EXPECT_NE(code, 0);
                    EXPECT_NE(output.find("no daemon listens on '" + name + "'"), std::string::npos) << output;
                }
            } else {
                EXPECT_EQ(daemon.ask('u'), listening ? ListenerOfNobody::kDone : ListenerOfNobody::kNobodyListens);
            }
            if (listening) {
                ASSERT_EQ(daemon.ask('W'), ListenerOfNobody::kDone) << "the raise did not reach the listener";
            } else {
                EXPECT_FALSE(present()) << "the refused raise left a semaphore under the name";
            }
        }
        EXPECT_FALSE(present()) << "the clean stop left the name";
    }
}
#endif

}  // namespace
