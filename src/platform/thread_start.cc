#include "platform/thread_start.h"

#include <cerrno>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "platform/platform.h"

namespace {

// Read on each thread start, which is far costlier than the lock.
std::mutex refusedNameMutex;
std::string refusedName;
bool refusing = false;

bool refusedForTesting(const std::string &name) {
    std::lock_guard<std::mutex> lock(refusedNameMutex);
    return refusing && name == refusedName;
}

void takeClass(ThreadClass threadClass) {
    if (threadClass == ThreadClass::realTime) {
        // Falls back to the normal class itself when refused.
        Utils::setCurrentThreadTimeCritical();
    } else {
        Utils::setCurrentThreadNormalPriority();
    }
}

}  // namespace

bool startThread(std::thread &thread, ThreadClass threadClass, std::string name, std::function<void()> body,
                 std::string *why) noexcept {
    try {
        if (refusedForTesting(name)) throw std::system_error(EAGAIN, std::generic_category(), "refused for a test");
        // The name and body move into the new thread's own state; nothing of
        // the caller's frame is read once it runs.
        thread = std::thread(
            [threadClass](std::string threadName, std::function<void()> work) {
                if (!threadName.empty()) setCurrentThreadName(threadName.c_str());
                takeClass(threadClass);
                work();
                if (!threadName.empty()) clearCurrentThreadName();
            },
            std::move(name), std::move(body));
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
    std::lock_guard<std::mutex> lock(refusedNameMutex);
    refusing = name != nullptr;
    refusedName = name != nullptr ? name : "";
}
