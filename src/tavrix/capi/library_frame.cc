/*
 * Holds the state the C exports share across the process: the library record, the loggers, the two
 * API queues and the run state. Set-up builds the record, then logging, certificates and codec
 * tables; tearDown takes the same recursive mutex and stops the engine, crypto and logging before
 * it deletes the record. Exports check the guards first and then do their work through
 * runWhileStarted, which keeps the run state from changing during the step. Log lines for the host
 * travel over apiNotificationQ, or wait in a pending list until flushPendingLogLines sends them
 * on.
 */
#include "tavrix/capi/library_frame.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "config/bridge.h"
#include "config/configuration_object_base.h"
#include "config/group.h"
#include "config/json_text_reader.h"
#include "foundation/console_logger.h"
#include "foundation/i_logger.h"
#include "foundation/task_executor.h"
#include "foundation/utils_env.h"
#include "platform/platform.h"
#include "shared/cert_store.h"
#include "shared/crypto_setup.h"
#include "tavrix.h"
#include "tavrix/capi/api_call_pacer.h"
#include "tavrix/capi/api_lifecycle.h"
#include "tavrix/capi/riff_reader_install.h"
#include "tavrix/codecs/g711.h"

namespace {

// One buffer per thread, so a result text handed out on one thread is not overwritten by a call on
// another.
thread_local std::string resultTextOfThread;

// At process exit other static objects may already be gone, so only the
// threads are ended (a host that did not shut down leaves them running); the
// memory is left to the process's end.
void tearDownAtExit() {
    LibraryFrame &frame = LibraryFrame::instance();
    if (!frame.isInitialized()) return;
    // Set before the shutdown so that the guards and setRunState stay silent from here on.
    frame.libraryTearingDown = true;
    tavrixShutdown();
}

std::shared_ptr<TaskExecutor> makeQueue(const char *name) {
    auto queue = std::make_shared<TaskExecutor>();
    queue->setName(name);
    // Neither API queue has a depth limit: pacing is the pacer's job.
    queue->setMaxQueueDepth(0);
    // The host's calls and its notifications: bulk work. A queue without
    // its thread refuses every call, which the export reports.
    queue->start(ThreadClass::normal);
    return queue;
}

}  // namespace

// Without a logger, as before set-up or after tearDown has taken it away, the message is dropped.
void logExportException(const char *exportName, const char *what) noexcept {
    ILogger *logger = LibraryFrame::instance().logger();
    if (logger != nullptr) {
        logger->error(LibraryFrame::kTag, "%s failed: %s", exportName, what);
    }
}

LibraryFrame &LibraryFrame::instance() {
    // Never destroyed: exports may run during process exit.
    static LibraryFrame *frame = new LibraryFrame();
    return *frame;
}

bool LibraryFrame::ensureSetUp() {
    // The hook is registered once per process, however often the library is torn down and set up
    // again.
    std::call_once(exitHookOnce_, [] { std::atexit(tearDownAtExit); });
    return initializeLibraryGlobals();
}

bool LibraryFrame::initializeLibraryGlobals() {
    std::lock_guard<std::recursive_mutex> lock(setUpMutex_);
    // The flag is set before the platform start is tried. If that start fails, the flag stays set
    // with no record, so later calls return false here without trying again until tearDown clears
    // it.
    if (librarySetUp.load()) {
        return globals() != nullptr;
    }
    librarySetUp = true;
    libraryTearingDown = false;

    auto *globalVars = new GlobalVars();
    logAllTraffic = false;
    if (!platformStartup()) {
        delete globalVars;
        return false;
    }
    // Published only once the platform has started; until then globals() gives null and the run
    // state reads as rsStopped.
    globals_.store(globalVars);

    // The daemon may have made the process logger already; then the library
    // uses it and leaves its destruction to the daemon.
    ownsLogger_ = processLog() == nullptr;
    // Must follow the ownership test above: once this has made a logger, processLog() can no
    // longer tell whose it is.
    ConsoleLogger *console = initProcessLogger("com.zuvantek.tavrix");
    ILogger *native = console != nullptr ? static_cast<ILogger *>(console) : processLog();
    consoleLogger_.store(console);
    logger_.store(native);
    if (native != nullptr) {
        native->enable();
        if (!ownsLogger_) {
            applyLogEnvironment(*native);
        }
    }

    std::string argsClasses = Utils::getEnvString("TAVRIX_LOG_ARGS_CLASSES", "");
    for (char &c : argsClasses) {
        // The cast to unsigned char matters because toupper is undefined for negative values,
        // which a plain char can hold for non-ASCII bytes.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    globalVars->logArgsClasses = argsClasses;

    trackTaskExecutorOperations = Utils::getEnvBool("TAVRIX_TRACK_TE_OPERATIONS", false);
    if (trackTaskExecutorOperations.load() && native != nullptr && native->isLoggable(kLogWarning)) {
        native->warning(kTag, "TaskExecutor tracking operations is enabled - performance may be degraded");
    }
    logAllTraffic = Utils::getEnvBool("TAVRIX_LOG_ALL_TRAFFIC", false);

    CertStore *store = globalVars->certStore.get();
    // Both lookups keep a bare pointer to the record's certificate store, so tearDown has to shut
    // Crypto down before it deletes the record.
    Crypto::initialize([store](const std::string &id, std::string &out) { return store->getCertificatePem(id, out); },
                       [store](const std::string &id, std::string &out) { return store->getPrivateKeyPem(id, out); });
    Crypto::setTrustedRootCertificateLocations(nullptr);
    std::string locations = Utils::getEnvString("TAVRIX_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", "");
    if (!locations.empty()) {
        std::vector<std::string> names;
        size_t start = 0;
        // Splits at semicolons and skips empty parts. For "a;;b" the parts are [0,1), the empty
        // [2,2) and [3,4), giving "a" and "b"; start then becomes 5, past the size of 4, and the
        // loop ends.
        while (start <= locations.size()) {
            size_t end = locations.find(';', start);
            if (end == std::string::npos) end = locations.size();
            if (end > start) names.push_back(locations.substr(start, end - start));
            start = end + 1;
        }
        Crypto::setTrustedRootCertificateLocations(&names);
    }

    // ---- signed RIFF/WAVE files: the C interface reads them with RiffUtils ----
    installRiffReader();

    libraryReady = true;
    notificationsEnabled = true;

    buildAlawEncodeTable();
    buildUlawEncodeTable();
    buildAlawDecodeTable();
    buildUlawDecodeTable();
    return true;
}

// Reason 0 tears the library down, 1 sets it up and 3 clears the thread's name; other values do
// nothing. The result is 0 only when set-up fails, otherwise 1.
int32_t LibraryFrame::libraryProcessHook(int32_t reason) {
    // The earlier value is kept and put back at the end, so a nested call does not clear the flag
    // for the outer one.
    bool wasInHook = inProcessHook.exchange(true);
    int32_t result = 1;
    switch (reason) {
    case 0:
        tearDown();
        break;
    case 1:
        result = initializeLibraryGlobals() ? 1 : 0;
        break;
    case 3:
        clearCurrentThreadName();
        break;
    default:
        break;
    }
    inProcessHook = wasInHook;
    return result;
}

// Runs under the set-up mutex from start to end, so no set-up can begin halfway. The mutex is
// recursive, which lets this thread enter set-up code again without blocking itself.
void LibraryFrame::tearDown() {
    std::lock_guard<std::recursive_mutex> lock(setUpMutex_);
    // Refused while inProcessHook is set: a host shuts down before it tears down.
    tavrixShutdown();
    if (!librarySetUp.load()) {
        return;
    }
    libraryTearingDown = true;
    internalTavrixStop(true);
    // The stop above would otherwise be refused the same way: the tear-down
    // itself is entitled to end the library.
    bool wasInHook = inProcessHook.exchange(false);
    tavrixShutdown();
    inProcessHook = wasInHook;
    librarySetUp = false;
    // Null when the platform start failed, since the record was then never published.
    GlobalVars *globalVars = globals();
    if (globalVars != nullptr) {
        globalVars->certStore->close();
    }
    Crypto::shutdown();
    // Both pointers are taken out of the frame before the logger is shut down, so later callers of
    // logger() get null rather than an ended logger.
    ILogger *native = logger_.exchange(nullptr);
    ConsoleLogger *console = consoleLogger_.exchange(nullptr);
    if (console != nullptr) {
        console->setOutputOverride(nullptr);
    }
    // A logger that existed before set-up belongs to someone else and is left running.
    if (native != nullptr && ownsLogger_) {
        shutdownProcessLogger();
    }
    ownsLogger_ = false;
    platformShutdown();
    {
        std::lock_guard<std::mutex> pendingLock(pendingMutex_);
        pendingLogLines_.clear();
    }
    // The record goes last, after Crypto, whose lookups point into its certificate store. The
    // exchange makes globals() null before the destructor runs.
    delete globals_.exchange(nullptr);
}

std::shared_ptr<TaskExecutor> LibraryFrame::apiCallQ() {
    std::lock_guard<std::mutex> lock(queuesMutex_);
    return apiCallQ_;
}

std::shared_ptr<TaskExecutor> LibraryFrame::apiNotificationQ() {
    std::lock_guard<std::mutex> lock(queuesMutex_);
    return apiNotificationQ_;
}

// True while either queue exists, whereas isInitialized needs both. Between the two halves of
// destroyApiQueues only the notification queue is left, so this is true and isInitialized is
// false.
bool LibraryFrame::hasApiQueues() {
    std::lock_guard<std::mutex> lock(queuesMutex_);
    return apiCallQ_ != nullptr || apiNotificationQ_ != nullptr;
}

// Null means that the queue already existed, not that it could not be made. The test and the
// creation share one lock, so two callers cannot both create it.
std::shared_ptr<TaskExecutor> LibraryFrame::createApiCallQ() {
    std::lock_guard<std::mutex> lock(queuesMutex_);
    if (apiCallQ_ != nullptr) return nullptr;
    apiCallQ_ = makeQueue("apiCallQ");
    return apiCallQ_;
}

std::shared_ptr<TaskExecutor> LibraryFrame::createApiNotificationQ() {
    std::lock_guard<std::mutex> lock(queuesMutex_);
    if (apiNotificationQ_ != nullptr) return nullptr;
    apiNotificationQ_ = makeQueue("apiNotificationQ");
    return apiNotificationQ_;
}

// The call queue goes first, while the notification queue is still in place, so a call task that
// is still running can submit its notifications. Each queue is stopped outside queuesMutex_,
// because such a task needs that mutex to fetch a queue.
void LibraryFrame::destroyApiQueues() {
    std::shared_ptr<TaskExecutor> call;
    std::shared_ptr<TaskExecutor> notification;
    {
        std::lock_guard<std::mutex> lock(queuesMutex_);
        call.swap(apiCallQ_);
    }
    if (call != nullptr) call->stop();
    {
        std::lock_guard<std::mutex> lock(queuesMutex_);
        notification.swap(apiNotificationQ_);
    }
    if (notification != nullptr) notification->stop();
}

// Tells whether the calling thread runs one of the queues selected by the bit mask. A thread
// without a current executor, such as a plain host thread, gives false for any mask.
bool LibraryFrame::onQueueThread(uint32_t queues) {
    TaskExecutor *current = TaskExecutor::currentExecutor();
    if (current == nullptr) return false;
    {
        std::lock_guard<std::mutex> lock(queuesMutex_);
        if ((queues & kApiCallQueue) != 0 && current == apiCallQ_.get()) return true;
        if ((queues & kApiNotificationQueue) != 0 && current == apiNotificationQ_.get()) return true;
    }
    if ((queues & kEngineQueues) == 0) return false;
    // The engine's own queues, known by the names the Engine gives them: the
    // executor we run on is alive, whereas the engine may be going away on
    // another thread, so it is not asked.
    const std::string &name = current->getName();
    return name == "engineMainQ" || name == "slowIo" || name == "timelineQuery";
}

// Returns true when the caller must give up: waiting on a queue's own thread could wait for work
// that only this thread can run.
bool LibraryFrame::refuseWaitOnQueueThread(const char *exportName, uint32_t queues) {
    if (!onQueueThread(queues)) return false;
    if (ILogger *native = logger()) {
        native->error(kTag, "%s cannot be called from a library callback or task", exportName);
    }
    return true;
}

// False when the queue does not exist or refuses the task. The local shared pointer keeps the
// queue alive through the submission, even if destroyApiQueues runs meanwhile.
bool LibraryFrame::submitNotification(const char *name, std::function<void()> task) {
    std::shared_ptr<TaskExecutor> queue = apiNotificationQ();
    if (queue == nullptr) return false;
    return queue->submit(name, std::move(task));
}

bool LibraryFrame::isInitialized() {
    std::lock_guard<std::mutex> lock(queuesMutex_);
    return librarySetUp.load() && apiCallQ_ != nullptr && apiNotificationQ_ != nullptr;
}

bool LibraryFrame::guardInitialized(const char *exportName) {
    if (isInitialized()) return true;
    ILogger *native = logger();
    if (!libraryTearingDown.load() && native != nullptr) {
        native->warning(kTag, "not initialized in %s", exportName);
    }
    return false;
}

// Only a look at the moment: the state may change right after it. Work that depends on the started
// state has to go through runWhileStarted, which looks again under the lock.
bool LibraryFrame::guardStarted(const char *exportName) {
    if (runState() == rsStarted) return true;
    warnNotStarted(exportName);
    return false;
}

void LibraryFrame::warnNotStarted(const char *exportName) {
    ILogger *native = logger();
    if (!libraryTearingDown.load() && native != nullptr) {
        native->warning(kTag, "not started in %s", exportName);
    }
}

int32_t LibraryFrame::runState() {
    GlobalVars *globalVars = globals();
    return globalVars != nullptr ? globalVars->runState.load() : rsStopped;
}

void LibraryFrame::setRunState(int32_t newState) {
    GlobalVars *globalVars = globals();
    if (globalVars == nullptr) return;
    int32_t old;
    {
        std::lock_guard<std::mutex> lock(runStateMutex_);
        // Changed under the mutex that runWhileStarted holds during its step, so a stop waits here
        // until a step under way has finished.
        old = globalVars->runState.exchange(newState);
    }
    if (old == newState) return;
    ILogger *native = logger();
    if (!libraryTearingDown.load() && native != nullptr) {
        native->info(kTag, "run state transitioning from %s to %s", runStateName(old), runStateName(newState));
    }
}

namespace {

// Both are null unless a test sets them. The first runs before any lock is taken; the second runs
// with runStateMutex_ held, between the look at the state and the step.
std::atomic<void (*)()> beforeQueueWhileStartedHook{nullptr};
std::atomic<void (*)()> afterStartedLookHook{nullptr};

}  // namespace

void LibraryFrame::setBeforeQueueWhileStartedForTesting(void (*hook)()) { beforeQueueWhileStartedHook.store(hook); }

void LibraryFrame::setAfterStartedLookForTesting(void (*hook)()) { afterStartedLookHook.store(hook); }

// Runs the step with runStateMutex_ held and returns its result, or -5 without running it when the
// engine is not started. The step must not call setRunState, which would lock the same
// non-recursive mutex, and should be short, as state changes wait for it. The queue it receives
// may be null.
int32_t LibraryFrame::runWhileStarted(const char *exportName, const std::function<int32_t(TaskExecutor *)> &step) {
    if (void (*hook)() = beforeQueueWhileStartedHook.load()) hook();
    std::shared_ptr<TaskExecutor> queue = apiCallQ();
    {
        std::lock_guard<std::mutex> lock(runStateMutex_);
        if (runState() == rsStarted) {
            if (void (*hook)() = afterStartedLookHook.load()) hook();
            return step(queue.get());
        }
    }
    warnNotStarted(exportName);
    return -5;
}

int32_t LibraryFrame::queueWhileStarted(const char *exportName, std::function<void()> task) {
    // Capturing the task by reference is enough because the step runs before runWhileStarted
    // returns; the task itself is moved into the queue.
    return runWhileStarted(exportName, [exportName, &task](TaskExecutor *queue) {
        // The submission's outcome is not looked at.
        if (queue != nullptr) queue->submit(exportName, std::move(task));
        return 0;
    });
}

bool LibraryFrame::isLogArgsClassSelected(const char *className) {
    GlobalVars *globalVars = globals();
    if (globalVars == nullptr || globalVars->logArgsClasses.empty() || className == nullptr) return false;
    if (globalVars->logArgsClasses == "[*]") return true;
    // The brackets make the match exact. With "[GROUP][BRIDGE]" selected, "Group" becomes
    // "[GROUP]" and is found, while "Gro" becomes "[GRO]" and is not.
    std::string wanted = "[";
    for (const char *c = className; *c != '\0'; ++c) {
        wanted += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    }
    wanted += "]";
    return globalVars->logArgsClasses.find(wanted) != std::string::npos;
}

void LibraryFrame::logApiArguments(const char *signature, const char *className, const char *jsonText) {
    if (!isLogArgsClassSelected(className)) return;
    ILogger *native = logger();
    if (native == nullptr || !native->isLoggable(kLogDebug)) return;
    // Configuration texts carry keys and passwords: secrets show as "***",
    // and a text that does not parse shows only its size.
    std::string shown = "null";
    const std::string recordClass = className != nullptr ? className : "";
    if (jsonText != nullptr && (recordClass == "Group" || recordClass == "Bridge")) {
        // Group and bridge texts are shown as their records write them, with
        // the records' own secret fields hidden.
        shown = "<" + std::to_string(std::strlen(jsonText)) + " characters>";
        // The size text set above remains when deserializing fails, so an unreadable record never
        // shows its content.
        if (recordClass == "Group") {
            ConfigurationObjects::Group group;
            if (group.deserialize(jsonText)) shown = ConfigurationObjects::serializeRedacted(group);
        } else {
            ConfigurationObjects::Bridge bridge;
            if (bridge.deserialize(jsonText)) shown = ConfigurationObjects::serializeRedacted(bridge);
        }
    } else if (jsonText != nullptr) {
        nlohmann::json value;
        if (ConfigurationObjects::parseJsonText(jsonText, value)) {
            ConfigurationObjects::redactSecrets(value);
            shown = ConfigurationObjects::dumpJsonText(value, -1);
        } else {
            shown = "<" + std::to_string(std::strlen(jsonText)) + " characters>";
        }
    }
    native->debug("LogArg", "func[%s], cls[%s], cfg[%s]", signature != nullptr ? signature : "null",
                  className != nullptr ? className : "null", shown.c_str());
}

// Only reports: the text is neither changed nor refused here.
void LibraryFrame::noteTooDeepJson(const char *exportName, const char *argumentName, const char *text) {
    if (text == nullptr || ConfigurationObjects::jsonNestingWithinLimit(text, std::strlen(text))) return;
    if (ILogger *native = logger()) {
        native->error(kTag, "%s: %s nests deeper than %d levels - treated as text that is not JSON", exportName,
                      argumentName, ConfigurationObjects::kMaxJsonDepth);
    }
}

void LibraryFrame::setLoggingOutputOverride(HostLogOutput fn) {
    ConsoleLogger *console = consoleLogger();
    if (console == nullptr) return;
    if (fn != nullptr) {
        // Stored before the hook is installed, so the first line that comes through it already
        // finds the host's function.
        hostLogOutput_ = fn;
        console->setOutputOverride(&LibraryFrame::internalLoggingHook);
    } else {
        // hostLogOutput_ stays so that lines already queued still reach the host.
        console->setOutputOverride(nullptr);
    }
}

void LibraryFrame::internalLoggingHook(int32_t level, const char *tag, const char *line) {
    LibraryFrame &frame = instance();
    // The task runs after this call has returned, when the logger's own buffers may be gone, so it
    // carries copies.
    std::string tagCopy = tag != nullptr ? tag : "";
    std::string lineCopy = line != nullptr ? line : "";
    std::shared_ptr<TaskExecutor> queue = frame.apiNotificationQ();
    if (queue != nullptr) {
        queue->submit("internalLoggingHook", [level, tagCopy, lineCopy] {
            // Read at delivery, not at queueing: a function replaced in the meantime gets the
            // lines already waiting.
            HostLogOutput out = instance().hostLogOutput_.load();
            if (out != nullptr) out(level, tagCopy.c_str(), lineCopy.c_str());
        });
        return;
    }
    std::lock_guard<std::mutex> lock(frame.pendingMutex_);
    frame.pendingLogLines_.push_back({level, std::move(tagCopy), std::move(lineCopy)});
}

void LibraryFrame::flushPendingLogLines() {
    std::vector<PendingLogLine> lines;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        // Swapped out first because internalLoggingHook takes pendingMutex_ itself when there is
        // still no queue; it then puts the lines back on the list in the same order.
        lines.swap(pendingLogLines_);
    }
    for (const PendingLogLine &line : lines) {
        internalLoggingHook(line.level, line.tag.c_str(), line.text.c_str());
    }
}

// The pointer returned stays valid until the next call on the same thread or the end of that
// thread, so a caller that needs the text longer has to copy it.
const char *LibraryFrame::setResultText(const std::string &text) {
    resultTextOfThread.clear();
    resultTextOfThread = text;
    return resultTextOfThread.c_str();
}
