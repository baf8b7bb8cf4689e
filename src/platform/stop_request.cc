/*
 * A stop flag is paired with a self-pipe. request() raises the flag and then writes one byte,
 * while waitFor() sleeps in poll() on the read end until the flag is up or its deadline has
 * passed. Waiters leave the byte unread, so a single write wakes all of them, and reset() drains
 * it. SIGTERM and SIGINT reach the same request() through signalTarget.
 */
#include "platform/stop_request.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

namespace {

std::atomic<StopRequest *> signalTarget{nullptr};

static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is written from a signal handler");
static_assert(std::atomic<StopRequest *>::is_always_lock_free, "the target is read from a signal handler");

void onStopSignal(int) {
    // The write() in request() can change errno under the code this signal interrupted.
    const int savedErrno = errno;
    if (StopRequest *target = signalTarget.load()) target->request();
    errno = savedErrno;
}

}  // namespace

StopRequest::StopRequest() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipe_[0] = pipe_[1] = -1;
    }
}

StopRequest::~StopRequest() {
    // A signal arriving during exit must find no stale descriptor.
    const int readFd = pipe_[0];
    const int writeFd = pipe_[1];
    pipe_[0] = pipe_[1] = -1;
    if (readFd >= 0) ::close(readFd);
    if (writeFd >= 0) ::close(writeFd);
}

void StopRequest::request() {
    // Only the call that raises the flag writes. The flag goes up before the byte, so a waiter
    // woken by the pipe finds it set.
    if (requested_.exchange(true)) return;
    if (pipe_[1] >= 0) {
        const char byte = 1;
        // Non-blocking; one byte into an empty pipe always fits.
        ssize_t ignored = ::write(pipe_[1], &byte, 1);
        (void)ignored;
    }
}

bool StopRequest::waitFor(int64_t timeoutMs) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    while (!isRequested()) {
        int32_t sliceMs = -1;
        if (timeoutMs >= 0) {
            const int64_t leftMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (leftMs <= 0) break;
            sliceMs = leftMs > INT_MAX ? INT_MAX : static_cast<int32_t>(leftMs);
        }
        if (pipe_[0] < 0) {
            // Nothing can wake this sleep, so it is cut into steps: with 250 ms left it sleeps
            // 100, 100 and about 50, testing the flag in between.
            const int32_t stepMs = sliceMs < 0 || sliceMs > kFallbackPollMs ? kFallbackPollMs : sliceMs;
            std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
            continue;
        }
        pollfd entry{pipe_[0], POLLIN, 0};
        // A signal interrupting the wait just goes round again.
        ::poll(&entry, 1, sliceMs);
    }
    return isRequested();
}

void StopRequest::reset() {
    requested_.store(false);
    if (pipe_[0] < 0) return;
    char buffer[16];
    while (::read(pipe_[0], buffer, sizeof(buffer)) > 0) {
    }
}

bool StopRequest::routeStopSignals(StopRequest *target) {
    // Stored before the handler is installed, so the first routed signal already finds its target.
    signalTarget.store(target);
    struct sigaction action {};
    action.sa_handler = target != nullptr ? onStopSignal : SIG_DFL;
    sigemptyset(&action.sa_mask);
    // Other threads' blocking calls carry on; waiters wake through the pipe.
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}
