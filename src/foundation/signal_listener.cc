#include "foundation/signal_listener.h"

#include <errno.h>


#include "foundation/i_logger.h"
#include "platform/platform.h"
#include "platform/thread_start.h"

namespace Sys {

namespace {
constexpr const char *kTag = "Sys";
}  // namespace

SignalListener::~SignalListener() { stop(); }

bool SignalListener::start(const char *name, Callback callback, void *context) {
    stop();
    failureCause_.clear();
    name_ = name != nullptr ? name : "";
    callback_ = std::move(callback);
    context_ = context;
    ILogger *log = processLog();
    int err = semaphore_.open(name_);
    if (err != 0) {
        if (log != nullptr && log->isLoggable(kLogError)) {
            log->error(kTag, "CreateSemaphoreA failed with errno=%lu", static_cast<unsigned long>(err));
        }
        // The shared semaphore folder lets only a name's owner remove it, so
        // another user's semaphore under this name stays in the way.
        if ((err == EACCES || err == EPERM) && !semaphore_.replaced().empty()) {
            failureCause_ = "the name '" + name_ + "' belongs to another user (" + semaphore_.replaced() +
                            ") and cannot be replaced";
            if (log != nullptr && log->isLoggable(kLogError)) {
                log->error(kTag, "%s", failureCause_.c_str());
            }
        }
        return false;
    }
    if (!semaphore_.replaced().empty() && log != nullptr && log->isLoggable(kLogWarning)) {
        log->warning(kTag, "semaphore '%s' was not this user's own (%s): replaced by a private one", name_.c_str(),
                     semaphore_.replaced().c_str());
    }
    running_.store(true);
    std::string why;
    if (!startThread(thread_, ThreadClass::normal, "sigListener:" + name_, [this] { run(); }, &why)) {
        running_.store(false);
        semaphore_.close();
        if (log != nullptr && log->isLoggable(kLogError)) {
            log->error(kTag, "cannot start the listener for '%s': %s", name_.c_str(), why.c_str());
        }
        return false;
    }
    return true;
}

// No release to wake the thread: with the semaphore shared, that unit could
// reach another listener of the same name as a false signal, or wait for the
// next one. The thread looks at running_ often enough instead.
void SignalListener::stop() {
    running_.store(false);
    if (thread_.joinable()) {
        thread_.join();
    }
    semaphore_.close();
}

void SignalListener::run() {
    while (running_.load()) {
        int rc = semaphore_.waitFor(kStopCheckMs);
        if (rc == ETIMEDOUT) {
            continue;
        }
        ILogger *log = processLog();
        if (rc != 0) {
            if (log != nullptr && log->isLoggable(kLogError)) {
                log->error(kTag, "waiting on semaphore '%s' failed with errno=%d", name_.c_str(), rc);
            }
            break;
        }
        if (!running_.load()) {
            break;
        }
        // Whatever else is already pending is answered by this same callback.
        for (int32_t taken = 1; taken < kMaxUnitsPerCallback && semaphore_.waitFor(0) == 0; ++taken) {
        }
        if (log != nullptr && log->isLoggable(kLogDebug)) {
            log->debug(kTag, "semaphore '%s' signalled", name_.c_str());
        }
        if (callback_) {
            callback_(context_);
        }
    }
}

}  // namespace Sys
