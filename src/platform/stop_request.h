#pragma once

// A one-way "please stop" for the whole process: set from a signal handler,
// the console or any thread, and seen at once by whoever waits for it. The
// flag wakes waiters through a self-pipe, so a wait costs no CPU and needs no
// polling period.

#include <atomic>
#include <cstdint>

class StopRequest {
public:
    StopRequest();
    ~StopRequest();
    StopRequest(const StopRequest &) = delete;
    StopRequest &operator=(const StopRequest &) = delete;

    // Async-signal-safe; any thread. Later calls change nothing.
    void request();
    bool isRequested() const { return requested_.load(); }

    // Blocks until the stop is requested or timeoutMs has passed (negative:
    // no limit). Returns isRequested(). Any thread, any number of waiters.
    bool waitFor(int64_t timeoutMs) const;

    // Readable from the request on and for good (the byte is never taken
    // back), for callers that poll it together with descriptors of their own.
    // -1 when no pipe could be made; waits then look every 100 ms instead.
    int wakeFd() const { return pipe_[0]; }

    // Clears the request. Only while nobody waits (tests, a new run).
    void reset();

    // From now on SIGTERM and SIGINT call target->request(); null gives both
    // signals their default action back. The target must outlive the routing.
    // False (with errno set) when a handler could not be installed.
    static bool routeStopSignals(StopRequest *target);

    static constexpr int32_t kFallbackPollMs = 100;

private:
    std::atomic<bool> requested_{false};
    int pipe_[2] = {-1, -1};
};
