#include "foundation/periodic_timer.h"

#include <algorithm>
#include <limits>

#include "foundation/i_logger.h"
#include "foundation/utils_time.h"
#include "platform/thread_start.h"

namespace {
// Longer intervals than this are cut; the interval is a 32-bit millisecond count.
constexpr uint64_t kMaxIntervalMs = 0xFFFFFFFFull;
}  // namespace

PeriodicTimer::~PeriodicTimer() { stop(); }

bool PeriodicTimer::start(const char *name, Callback callback, void *context, uint64_t intervalMs) {
    if (running_.load() || callback == nullptr) {
        return true;
    }
    // A timer whose callback ended it has a finished thread still to join.
    if (thread_.joinable()) {
        thread_.join();
    }
    callback_ = callback;
    context_ = context;
    intervalMs_ = std::min(intervalMs, kMaxIntervalMs);
    name_ = name != nullptr ? name : "periodicTimer";
    running_.store(true);
    started_.reset();
    // A wake-up left over from an earlier stop must not cut the first sleep.
    wakeup_.reset();
    std::string why;
    if (!startThread(thread_, ThreadClass::normal, name_, [this] { threadMain(); }, &why)) {
        running_.store(false);
        ILogger *log = processLog();
        if (log != nullptr) log->error("PT", "cannot start timer '%s' (%s)", name_.c_str(), why.c_str());
        return false;
    }
    started_.wait();
    return true;
}

void PeriodicTimer::stop() {
    running_.store(false);
    wakeup_.notify();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool PeriodicTimer::sleepInterval() {
    const int64_t deadlineMs = Utils::steadyNowMs() + static_cast<int64_t>(intervalMs_);
    while (running_.load()) {
        const int64_t remainingMs = deadlineMs - Utils::steadyNowMs();
        if (remainingMs <= 0) {
            return true;
        }
        // waitFor takes an int32; longer sleeps go round the loop.
        wakeup_.waitFor(static_cast<int32_t>(
            std::min<int64_t>(remainingMs, std::numeric_limits<int32_t>::max())));
    }
    return false;
}

void PeriodicTimer::threadMain() {
    started_.notify();
    while (running_.load()) {
        if (!sleepInterval()) {
            break;
        }
        if (!running_.load() || !callback_(context_)) {
            break;
        }
    }
    running_.store(false);
}
