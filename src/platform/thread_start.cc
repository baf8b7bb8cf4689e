#include "platform/thread_start.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "platform/platform.h"

namespace {

// The test hook. A start reads only the flag while nothing is refused; the
// name is set before the flag rises and cleared after it falls.
std::atomic<bool> refusing{false};
std::mutex refusedNameMutex;
std::string refusedName;

bool refusedForTesting(const std::string &name) {
    if (!refusing.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(refusedNameMutex);
    return refusing.load(std::memory_order_relaxed) && name == refusedName;
}

const char *policyName(int policy) {
    switch (policy) {
        case SCHED_OTHER:
            return "the normal class (SCHED_OTHER)";
        case SCHED_BATCH:
            return "the batch class (SCHED_BATCH)";
        case SCHED_IDLE:
            return "the idle class (SCHED_IDLE)";
        case SCHED_FIFO:
            return "SCHED_FIFO";
        case SCHED_RR:
            return "SCHED_RR";
        default:
            return "a class of its own";
    }
}

// Whether the calling thread runs in threadClass, or in the normal class
// where real-time is not had (which ThreadClass allows).
bool takeClass(ThreadClass threadClass) {
    if (threadClass == ThreadClass::normal) return Utils::setCurrentThreadNormalPriority();
    if (Utils::setCurrentThreadTimeCritical()) return true;
    // It has put itself in the normal class, unless that was refused too.
    const int policy = sched_getscheduler(0);
    return policy < 0 || (policy & ~SCHED_RESET_ON_FORK) == SCHED_OTHER;
}

std::atomic<bool> classRefusalSaid{false};

// The one line a process gets about a class the system refused. Every thread
// started from the same place meets the same refusal: one line tells it.
void sayClassRefused(ThreadClass threadClass, const std::string &name) {
    if (classRefusalSaid.exchange(true)) return;
    const int raw = sched_getscheduler(0);
    const char *kept = raw < 0 ? "the class it inherited" : policyName(raw & ~SCHED_RESET_ON_FORK);
    const char *asked = threadClass == ThreadClass::realTime ? "the real-time class, or else the normal class"
                                                             : "the normal class";
    char line[512];
    const int length = std::snprintf(
        line, sizeof line,
        "tavrix: thread '%s' was started in %s, but stays in %s, the class of the thread that started it: the "
        "system refuses the switch (no CAP_SYS_NICE, and RLIMIT_NICE too low to leave it); other threads started "
        "from there stay in it too, and are not named here\n",
        name.c_str(), asked, kept);
    if (length <= 0) return;
    const size_t size = static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
    // A line lost is no fault of the thread's.
    ssize_t written = ::write(STDERR_FILENO, line, size);
    (void)written;
}

}  // namespace

std::string systemThreadName(const std::string &name) {
    constexpr size_t kHead = 8;
    constexpr size_t kTail = kSystemThreadNameLength - kHead - 1;
    if (name.size() <= kSystemThreadNameLength) return name;
    return name.substr(0, kHead) + "~" + name.substr(name.size() - kTail);
}

bool startThread(std::thread &thread, ThreadClass threadClass, std::string name, std::function<void()> body,
                 std::string *why, const char *systemName) noexcept {
    try {
        if (refusedForTesting(name)) throw std::system_error(EAGAIN, std::generic_category(), "refused for a test");
        std::string shown = systemThreadName(name.empty() && systemName != nullptr ? std::string(systemName) : name);
        // The names and body move into the new thread's own state; nothing
        // of the caller's frame is read once it runs.
        thread = std::thread(
            [threadClass](std::string threadName, std::string systemText, std::function<void()> work) {
                if (!systemText.empty()) pthread_setname_np(pthread_self(), systemText.c_str());
                if (!threadName.empty()) setCurrentThreadName(threadName.c_str());
                if (!takeClass(threadClass)) sayClassRefused(threadClass, threadName.empty() ? systemText : threadName);
                work();
                if (!threadName.empty()) clearCurrentThreadName();
            },
            std::move(name), std::move(shown), std::move(body));
        return true;
    } catch (const std::system_error &error) {
        if (why != nullptr) {
            try {
                *why = error.what();
            } catch (...) {
            }
        }
    } catch (const std::bad_alloc &) {
        if (why != nullptr) {
            try {
                *why = "not enough memory";
            } catch (...) {
            }
        }
    }
    return false;
}

void refuseThreadStartsNamedForTesting(const char *name) {
    if (name == nullptr) {
        refusing.store(false, std::memory_order_release);
        std::lock_guard<std::mutex> lock(refusedNameMutex);
        refusedName.clear();
        return;
    }
    std::lock_guard<std::mutex> lock(refusedNameMutex);
    refusedName = name;
    refusing.store(true, std::memory_order_release);
}
