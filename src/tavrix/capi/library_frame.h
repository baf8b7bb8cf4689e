#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavrix/capi/global_vars.h"
#include "tavrix/engine/engine_globals.h"

class ConsoleLogger;
class Engine;
class ILogger;
class TaskExecutor;

// The process-wide state behind the exported C functions and the steps every
// export composes: set-up on first use, guards, the two library queues
// "apiCallQ" and "apiNotificationQ", the run state, the library's log path to
// the host, and tear-down at process exit. One instance per process.
//
// Every operation may be called from any host or library thread.
class LibraryFrame {
public:
    // Tag of the exports' log lines.
    static constexpr const char *kTag = "====TavrixInterface====";

    using HostLogOutput = void (*)(int32_t level, const char *tag, const char *line);

    static LibraryFrame &instance();

    // Sets the library up when it is not (the first call also arranges the
    // tear-down at process exit). True when the library is set up.
    bool ensureSetUp();
    // The set-up proper; true at once while set up. False only when the
    // platform layer cannot start.
    bool initializeLibraryGlobals();
    // The process-level entry: reason 0 tear-down, 1 set-up, 3 forgets the
    // calling thread's name; 1 or the set-up result.
    int32_t libraryProcessHook(int32_t reason);

    // Flags. The gate for host callbacks is libraryReady && notificationsEnabled.
    std::atomic<bool> librarySetUp{false};
    std::atomic<bool> libraryTearingDown{false};
    std::atomic<bool> inProcessHook{false};
    std::atomic<bool> libraryReady{false};
    std::atomic<bool> notificationsEnabled{true};
    std::atomic<bool> logAllTraffic{false};
    std::atomic<bool> &trackTaskExecutorOperations = engineGlobals().trackTaskExecutorOperations;

    bool notificationGateOpen() const { return libraryReady.load() && notificationsEnabled.load(); }

    // The library's logger (null before set-up and after tear-down) and, when
    // it is the console logger, that logger.
    ILogger *logger() const { return logger_.load(std::memory_order_acquire); }
    ConsoleLogger *consoleLogger() const { return consoleLogger_.load(std::memory_order_acquire); }
    GlobalVars *globals() const { return globals_.load(std::memory_order_acquire); }

    // The API queues. Callers keep the returned reference only for the call
    // they make; null when the library is not initialised.
    std::shared_ptr<TaskExecutor> apiCallQ();
    std::shared_ptr<TaskExecutor> apiNotificationQ();
    bool hasApiQueues();
    // Creates and starts apiCallQ (false when it exists already).
    std::shared_ptr<TaskExecutor> createApiCallQ();
    std::shared_ptr<TaskExecutor> createApiNotificationQ();
    // Stops and forgets both queues; tasks still queued are dropped unrun.
    void destroyApiQueues();
    // The queues host code runs on: callbacks on apiNotificationQ, the
    // application timer function and other host functions the engine calls
    // on its own queues ("engineMainQ", "slowIo", "timelineQuery").
    enum Queues : uint32_t {
        kApiCallQueue = 1u << 0,
        kApiNotificationQueue = 1u << 1,
        kEngineQueues = 1u << 2,
        kAllQueues = kApiCallQueue | kApiNotificationQueue | kEngineQueues,
    };
    // True on the worker thread of one of the given queues.
    bool onQueueThread(uint32_t queues);
    // For an export that waits for the given queues, where waiting from one
    // of their own threads would never end: true there, after the error line
    // "%s cannot be called from a library callback or task".
    bool refuseWaitOnQueueThread(const char *exportName, uint32_t queues);

    // A notification task on apiNotificationQ, named after the callback
    // (static text). False when the queue does not exist or refused it.
    bool submitNotification(const char *name, std::function<void()> task);

    // The engine made by the initialization task; owned by the frame.
    std::atomic<Engine *> &engine = engineGlobals().engine;
    // Set when the initialization task failed, until the shutdown: the engine
    // is then missing or unconfigured and must not be started.
    std::atomic<bool> initializationFailed{false};

    // Guards: true when they pass; otherwise the warning (unless tearing down).
    bool guardInitialized(const char *exportName);
    bool guardStarted(const char *exportName);
    bool isInitialized();

    int32_t runState();
    // Logs "run state transitioning from %s to %s" unless tearing down.
    void setRunState(int32_t newState);
    // Queues a request's task on apiCallQ only while the run state is
    // started. The look and the submission are one step against every
    // change of the run state: a stop queues its own task after it moves to
    // stopping, so a task queued here runs before the engine stops, and a
    // request that loses that race is refused. 0 when queued (or when there
    // is no apiCallQ), -5 after the "not started in %s" warning.
    int32_t queueWhileStarted(const char *exportName, std::function<void()> task);
    // The same step for a request that changes the library's own state as
    // it queues its task (the application timer's registration): `step`
    // runs in place of the submission, given apiCallQ (null when there is
    // none), and its result is the request's. It runs with the run-state
    // lock held, so it must neither wait nor call the library.
    int32_t runWhileStarted(const char *exportName, const std::function<int32_t(TaskExecutor *)> &step);
    // Test hooks of runWhileStarted (and so of queueWhileStarted), null
    // removing one: the first runs before its look at the run state (tests
    // start a stop there, after the export's own guard has passed), the
    // second after a look that found the engine started, before the step,
    // the run-state lock held (tests start a stop on another thread there,
    // which must not overtake the request).
    static void setBeforeQueueWhileStartedForTesting(void (*hook)());
    static void setAfterStartedLookForTesting(void (*hook)());

    // The LogArg path of TAVRIX_LOG_ARGS_CLASSES.
    bool isLogArgsClassSelected(const char *className);
    // Secrets in the JSON text are shown as "***"; unreadable text by its size.
    void logApiArguments(const char *signature, const char *className, const char *jsonText);

    // A JSON argument nested deeper than ConfigurationObjects::kMaxJsonDepth
    // gets the error line "<export>: <argument> nests deeper than 256 levels
    // - treated as text that is not JSON" here, on the host's thread, so that
    // the host learns which call and argument it was; the JSON reader then
    // refuses the text wherever the call reads it. Null and other texts log
    // nothing.
    void noteTooDeepJson(const char *exportName, const char *argumentName, const char *text);

    // The library log path to the host.
    void setLoggingOutputOverride(HostLogOutput fn);
    static void internalLoggingHook(int32_t level, const char *tag, const char *line);
    // Hands the lines captured before apiNotificationQ existed to the hook,
    // in order, and forgets them.
    void flushPendingLogLines();

    // The calling thread's result text: cleared, set and returned.
    static const char *setResultText(const std::string &text);

private:
    struct PendingLogLine {
        int32_t level;
        std::string tag;
        std::string text;
    };

    LibraryFrame() = default;
    void tearDown();
    // "not started in %s", unless tearing down.
    void warnNotStarted(const char *exportName);

    std::atomic<ILogger *> logger_{nullptr};
    std::atomic<ConsoleLogger *> consoleLogger_{nullptr};
    bool ownsLogger_ = false;
    std::atomic<GlobalVars *> globals_{nullptr};
    // Serialises set-up and tear-down.
    std::recursive_mutex setUpMutex_;
    std::once_flag exitHookOnce_;

    // Held for a change of the run state and by runWhileStarted; never
    // while a log line is written.
    std::mutex runStateMutex_;
    std::mutex queuesMutex_;
    std::shared_ptr<TaskExecutor> apiCallQ_;
    std::shared_ptr<TaskExecutor> apiNotificationQ_;

    std::atomic<HostLogOutput> hostLogOutput_{nullptr};
    std::mutex pendingMutex_;
    std::vector<PendingLogLine> pendingLogLines_;
};

// Runs an export's body: any exception ends as the given failure result and an
// error line, so that none crosses the C interface.
template <class R, class F> R runExport(const char *exportName, R failure, F &&body) noexcept;

#include "tavrix/capi/library_frame_inl.h"
