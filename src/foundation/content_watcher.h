#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "foundation/tavrix_semaphore.h"

// Looks at one source on its own thread, "contentWatcher", at a fixed interval
// and reports through a callback:
// - a file: reported when first seen (type 0) and whenever its modification
//   time, size or inode differ from what was last reported (type 1), or its
//   owner asked for it again (reportAgain), without data; the watcher never
//   reads the file;
// - "@" followed by a command line: the command runs on every pass (time-out
//   15 s) and its output is reported (type 1), changed or not.
// The first pass runs at once after start.
class ContentWatcher {
public:
    enum NotificationType_t : int32_t {
        ntFirstSeen = 0,
        ntChanged = 1,
    };

    // Called on the watcher's thread; data is valid only during the call. It
    // should only hand the report to its owner's queue, and must not call stop.
    using Notifier = std::function<void(ContentWatcher *watcher, NotificationType_t type, void *context,
                                        const unsigned char *data, uint64_t size)>;

    static constexpr uint64_t kCommandTimeoutMs = 15000;

    ContentWatcher() = default;
    ContentWatcher(const ContentWatcher &) = delete;
    ContentWatcher &operator=(const ContentWatcher &) = delete;
    virtual ~ContentWatcher();

    // intervalSecs <= 0: one pass, then nothing until stop. False when the
    // watcher already runs, the path is empty or the thread cannot start.
    bool start(const char *path, int32_t intervalSecs, void *context, Notifier notifier);
    // Ends a sleep at once; a pass in progress (a command) finishes first.
    void stop();
    // The file's next pass reports it (type 1), changed or not: for an owner
    // whose read of what was reported failed for what the system did at that
    // moment (no descriptor free, ...), which judges nothing of the file.
    // Nothing for a command, whose output is reported on every pass. Any
    // thread, the notifier's among them.
    void reportAgain() { reportAgain_.store(true); }

    // The watched file name, or "@" and the command line. Stable while running.
    const std::string &getPath() const { return path_; }
    bool isRunning() const { return running_.load(); }

private:
    struct FileSignature {
        int64_t mtimeNs = 0;
        int64_t size = 0;
        ino_t inode = 0;
        bool operator!=(const FileSignature &o) const {
            return mtimeNs != o.mtimeNs || size != o.size || inode != o.inode;
        }
    };

    void run();
    void commandPass();
    // Sleeps intervalSecs_ (any positive int32) or until stop.
    void sleepBetweenPasses();
    void filePass(bool &seen, FileSignature &last);

    std::string path_;
    void *context_ = nullptr;
    int32_t intervalSecs_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> reportAgain_{false};
    Notifier notifier_;
    std::thread thread_;
    TavrixSemaphore stopped_;
    TavrixSemaphore wakeup_;
};
