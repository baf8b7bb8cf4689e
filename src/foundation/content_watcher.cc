/*
 * Watches one path on a thread of its own and hands what it finds to a notifier callback. A path
 * beginning with '@' is run as a command on each pass and its output delivered; any other path is
 * checked with stat() and reported when its signature differs from the last one seen. start()
 * launches run(), which alternates a pass with a wait, and stop() ends that loop through running_
 * and wakeup_. The notifier runs on the watcher thread, so stop() has to be called from another
 * one.
 */
#include "foundation/content_watcher.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "foundation/i_logger.h"
#include "foundation/utils_command.h"
#include "platform/platform.h"
#include "platform/thread_start.h"

namespace {
constexpr const char *kTag = "ContentWatcher";
}  // namespace

ContentWatcher::~ContentWatcher() { stop(); }

bool ContentWatcher::start(const char *path, int32_t intervalSecs, void *context, Notifier notifier) {
    ILogger *log = processLog();
    // A thread not yet joined also blocks a new start, even when running_ is already false.
    if (running_.load() || thread_.joinable()) {
        if (log != nullptr && log->isLoggable(kLogError)) {
            log->error(kTag, "already watching '%s'", path_.c_str());
        }
        return false;
    }
    if (path == nullptr || path[0] == '\0') {
        if (log != nullptr && log->isLoggable(kLogError)) {
            log->error(kTag, "nothing to watch");
        }
        return false;
    }
    path_ = path;
    intervalSecs_ = intervalSecs;
    context_ = context;
    notifier_ = std::move(notifier);
    // Both events are cleared before the thread exists, so a signal from an earlier run cannot end
    // a wait of this one.
    stopped_.reset();
    wakeup_.reset();
    // Set before the thread starts, because run() leaves its loop as soon as it reads false.
    running_.store(true);
    std::string why;
    if (!startThread(thread_, ThreadClass::normal, "contentWatcher", [this] { run(); }, &why)) {
        running_.store(false);
        if (log != nullptr && log->isLoggable(kLogError)) {
            log->error(kTag, "cannot start a thread for '%s': %s", path_.c_str(), why.c_str());
        }
        return false;
    }
    return true;
}

void ContentWatcher::stop() {
    if (running_.exchange(false)) {
        wakeup_.notify();
        stopped_.wait();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ContentWatcher::run() {
    ILogger *log = processLog();
    if (log != nullptr && log->isLoggable(kLogDebug)) {
        log->debug(kTag, "started for '%s'", path_.c_str());
    }
    const bool commandMode = path_[0] == '@';
    // Local to the run, so after a restart the first successful stat() counts as a first sighting
    // again.
    bool seen = false;
    FileSignature last;
    while (running_.load()) {
        if (commandMode) {
            commandPass();
        } else {
            filePass(seen, last);
        }
        if (!running_.load()) {
            break;
        }
        if (intervalSecs_ > 0) {
            sleepBetweenPasses();
        } else {
            // With an interval of 0 or less there is no timed repeat: the next pass needs a signal
            // on wakeup_.
            wakeup_.wait();
        }
    }
    stopped_.notify();
    log = processLog();
    if (log != nullptr && log->isLoggable(kLogDebug)) {
        log->debug(kTag, "completed for '%s", path_.c_str());
    }
}

void ContentWatcher::sleepBetweenPasses() {
    // An interval of more than 24.8 days does not fit a 32-bit millisecond
    // wait: it is counted in 64 bits and slept in pieces that do.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(intervalSecs_) * 1000);
    while (running_.load()) {
        const int64_t leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        if (leftMs <= 0) {
            return;
        }
        // A 30-day interval is 2592000000 ms: the first wait is capped at 2147483647 ms, the next
        // takes the remaining 444516353. A wake-up while running_ is still true only recomputes
        // the time left.
        wakeup_.waitFor(static_cast<int32_t>(std::min<int64_t>(leftMs, std::numeric_limits<int32_t>::max())));
    }
}

void ContentWatcher::commandPass() {
    std::string output = Utils::runCommand(processLog(), kTag, path_.c_str() + 1, kCommandTimeoutMs);
    if (notifier_) {
        // Output is not compared with the previous pass, so even empty or identical output is
        // delivered. The pointer is valid only during the call.
        notifier_(this, ntChanged, context_, reinterpret_cast<const unsigned char *>(output.data()),
                  static_cast<uint64_t>(output.size()));
    }
}

void ContentWatcher::filePass(bool &seen, FileSignature &last) {
    ILogger *log = processLog();
    // No file has a negative size: the next look differs from it.
    if (reportAgain_.exchange(false)) last.size = -1;
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) {
        const int err = errno;
        if (log != nullptr && log->isLoggable(kLogWarning)) {
            log->warning(kTag, "stat() failed for '%s': %s", path_.c_str(), strerror(err));
        }
        // seen and last stay as they were, so a file that returns with the same signature is not
        // reported, while a pending repeat request still takes effect at the next successful
        // stat().
        return;
    }
    // Seconds alone miss a rewrite within the same second; size and inode
    // catch a file replaced by one with the same time stamp.
    FileSignature now;
    now.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    now.size = static_cast<int64_t>(st.st_size);
    now.inode = st.st_ino;
    if (seen && !(now != last)) {
        return;
    }
    NotificationType_t type = seen ? ntChanged : ntFirstSeen;
    if (log != nullptr && log->isLoggable(kLogDebug)) {
        if (seen) {
            log->debug(kTag, "'%s' changed", path_.c_str());
        } else {
            log->debug(kTag, "'%s' changed for the first time", path_.c_str());
        }
    }
    seen = true;
    last = now;
    if (notifier_) {
        notifier_(this, type, context_, nullptr, 0);
    }
}
