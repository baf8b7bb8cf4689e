/*
 * Keeps a media engine's bridges and groups in line with a bridging document that comes from a
 * watched file or from a command's output. Text is parsed on the thread that read it; a main-queue
 * task then compares it with the records in bridges_ and groups_ and marks what is new, changed or
 * gone, and a housekeeping pass on that queue turns the marks into engine calls. The engine
 * answers through static callbacks, which find the server by one global pointer and post the
 * outcome back as a record state. start() brings up queues, timer, engine and sources in that
 * order; stop() ends whatever feeds a queue before the queue itself.
 */
#include "bridge/bridge_server.h"

#include <strings.h>

#include <cstring>
#include <set>

#include "bridge/daemon.h"
#include "bridge/watchdog_budget.h"
#include "config/list_of_audio_device_descriptor.h"
#include "foundation/i_logger.h"
#include "foundation/utils_command.h"
#include "foundation/utils_env.h"
#include "foundation/utils_files.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "platform/named_semaphore.h"
#include "platform/platform.h"
#include "platform/regular_file.h"
#include "shared/crypto_setup.h"

namespace {

constexpr const char *kTag = "BridgeServer";
// Compared with the name of each audio device, not with its id. The numeric id of the device found
// this way is what groups are given as their output.
constexpr const char *kNullSpeakerName = "76964560-4910-4523-9F06-0CA9ADCB7490";
// The pause between two looks at the command queue while stop() waits for it, so stop() can return
// up to this much later than the last command ended.
constexpr int32_t kDrainPollMs = 100;

// The one server the static engine callbacks reach; null while none lives.
std::atomic<BridgeServer *> liveServer{nullptr};

// Building a std::string from a null pointer is undefined, and the engine's C callbacks hand over
// raw pointers. Null becomes an empty string here.
std::string textOrEmpty(const char *text) { return text != nullptr ? std::string(text) : std::string(); }

// Why the library did not open the certificate store, which its C call does
// not say: the file is judged as the store's reader judges it (opened without
// waiting, a regular file within the bound); one that passes was refused for
// its content or password, which the store's own line before names.
std::string certStoreRefusal(const std::string &fileName) {
    // The file is judged after the open has failed, so the reason describes the file as it is now,
    // which can differ if it was replaced in between.
    const RegularFileJudgement judged = platformJudgeRegularFile(fileName.c_str(), kMaxWholeFileBytes);
    return judged.ok() ? "its content or its password was refused (see the line before)" : judged.reason();
}

// printf-style logging through the process logger, tested first.
#define BS_LOG(level, method, ...)                                              \
    do {                                                                        \
        ILogger *bsLog = processLog();                                          \
        if (bsLog != nullptr && bsLog->isLoggable(level)) {                     \
            bsLog->method(kTag, __VA_ARGS__);                                   \
        }                                                                       \
    } while (0)

}  // namespace

// One enumeration serves both record types: applyEntityEvent takes the three bridge kinds first
// and treats the others as group events. A new kind needs a callback line below, its registration
// in the constructor and a case in applyEntityEvent.
enum class BridgeServer::EventKind : int32_t {
    bridgeCreated,
    bridgeCreateFailed,
    bridgeDeleted,
    groupCreated,
    groupCreateFailed,
    groupJoined,
    groupJoinFailed,
    groupConnected,
    groupConnectFailed,
    groupDisconnected,
    groupLeft,
    groupDeleted,
};

// Registers for engine events but starts nothing. A null engine is replaced by the library's, and
// a null factory by one that makes a new nsm::StateMachine on each call. The configuration is a
// copy of the caller's, which start() goes on to correct.
BridgeServer::BridgeServer(const ConfigurationObjects::BridgingServerConfiguration &configuration,
                           std::unique_ptr<IEngineApi> engine, NsmMachineFactory nsmMachines)
    : configuration_(configuration),
      engine_(engine != nullptr ? std::move(engine) : makeLibraryEngineApi()),
      nsmMachines_(nsmMachines != nullptr ? std::move(nsmMachines)
                                          : [](const std::string &) { return std::make_unique<nsm::StateMachine>(); }),
      processStartUtcMs_(Daemon::processStartUtcMs) {
    // Set before the callbacks are registered, so that an event raised straight away already finds
    // its server. The pointer holds one server, so events go to the one constructed last.
    liveServer.store(this);
    TavrixEventCallbacks callbacks;
    // A callback slot that is not assigned below is null instead of whatever was on the stack.
    std::memset(&callbacks, 0, sizeof(callbacks));
    callbacks.onEngineStarted = &BridgeServer::onEngineStartedCb;
    callbacks.onEngineStopped = &BridgeServer::onEngineStoppedCb;
    callbacks.onGroupCreated = &BridgeServer::onGroupCreatedCb;
    callbacks.onGroupCreateFailed = &BridgeServer::onGroupCreateFailedCb;
    callbacks.onGroupDeleted = &BridgeServer::onGroupDeletedCb;
    callbacks.onGroupConnected = &BridgeServer::onGroupConnectedCb;
    callbacks.onGroupConnectFailed = &BridgeServer::onGroupConnectFailedCb;
    callbacks.onGroupDisconnected = &BridgeServer::onGroupDisconnectedCb;
    callbacks.onGroupJoined = &BridgeServer::onGroupJoinedCb;
    callbacks.onGroupJoinFailed = &BridgeServer::onGroupJoinFailedCb;
    callbacks.onGroupLeft = &BridgeServer::onGroupLeftCb;
    callbacks.onBridgeCreated = &BridgeServer::onBridgeCreatedCb;
    callbacks.onBridgeCreateFailed = &BridgeServer::onBridgeCreateFailedCb;
    callbacks.onBridgeDeleted = &BridgeServer::onBridgeDeletedCb;
    callbacks.onGroupStatsReport = &BridgeServer::onGroupStatsReportCb;
    callbacks.onGroupStatsReportFailed = &BridgeServer::onGroupStatsReportFailedCb;
    engine_->registerEventCallbacks(callbacks);
}

BridgeServer::~BridgeServer() {
    // stop() must come before the pointer is cleared: it waits for the engine's stopped event,
    // which reaches this object through liveServer. Cleared first, the event would be dropped and
    // the wait would not end.
    stop();
    BridgeServer *self = this;
    // Clears the pointer only if it still names this object, so that a server constructed later
    // keeps its events. The exchange writes the current value into its first argument on a
    // mismatch, hence the local copy.
    liveServer.compare_exchange_strong(self, nullptr);
}

void BridgeServer::setZuvanpointOverride(const std::optional<ConfigurationObjects::Zuvanpoint> &zpOverride) {
    // A plain member that is read on the main queue while a document is processed, so set it
    // before start(). It takes effect with the next document and does not reach groups already
    // recorded.
    zpOverride_ = zpOverride;
}

bool BridgeServer::start() {
    // A reference and not a copy: the corrections made below, such as a raised report interval or
    // the default check period, stay in configuration_ for whatever reads it later.
    auto &cfg = configuration_;
    // Comes first, before the certificate store is opened and the engine initialised. A failure
    // here, or in starting the queues, leaves nothing running. The failures after running_ is set
    // leave the started parts up until stop() or the destructor takes them down.
    if (cfg.fipsCrypto.enabled &&
        !Crypto::loadFipsProvider(cfg.fipsCrypto.path.c_str(), cfg.fipsCrypto.debug, cfg.fipsCrypto.curves.c_str(),
                                  cfg.fipsCrypto.ciphers.c_str())) {
        BS_LOG(kLogFatal, fatal, "failed to set FIPS crypto");
        return false;
    }
    bridgeServerReportDueMs_ = 0;
    if (cfg.statusReport.enabled) {
        if (cfg.statusReport.fileName.empty()) {
            BS_LOG(kLogWarning, warning, "status reporting disable due to no file name provided");
            // Reporting without a file name is turned off instead of failing the start.
            cfg.statusReport.enabled = false;
        } else if (cfg.statusReport.intervalSecs < 1) {
            // Zero and negative intervals both become one second: -5 gives 1, while 1 and above
            // are kept.
            cfg.statusReport.intervalSecs = 1;
            BS_LOG(kLogWarning, warning, "status reporting intervalSecs forced to %d seconds",
                   cfg.statusReport.intervalSecs);
        }
    }
    const auto &upload = cfg.statusUpload;
    if (!upload.baseUrl.empty()) {
        if (!upload.tls.verifyPeers) {
            BS_LOG(kLogWarning, warning,
                   "status upload TLS peer verification is disabled - this is a major security threat!");
        }
        if (!upload.apiKey.empty() && strncasecmp(upload.baseUrl.c_str(), "http://", 7) == 0) {
            BS_LOG(kLogWarning, warning, "status upload sends its API key unencrypted (http)");
        }
    }

    mainQueue_.setName("bridgeSrvMainQ");
    commandQueue_.setName("cmdLauncher");
    if (!mainQueue_.start(ThreadClass::normal) || !commandQueue_.start(ThreadClass::normal)) {
        BS_LOG(kLogFatal, fatal, "cannot start the bridge server's queues");
        // Both queues are stopped whichever one failed. If the main queue did not start, the
        // command queue was not even tried, so stopping must work on a queue that never ran.
        mainQueue_.stop();
        commandQueue_.stop();
        return false;
    }
    processMonitor_.start();

    const auto &watchdog = cfg.internals.watchdog;
    // Tested before the configured setting, so a debugger wins over it: a process held at a
    // breakpoint would otherwise look like a hung queue and could be aborted.
    if (Utils::isDebuggerAttached()) {
        BS_LOG(kLogWarning, warning, "watchdog has been disabled due to this process being debugged");
    } else if (watchdog.enabled) {
        TaskExecutor::WatchdogSettings settings;
        settings.enabled = watchdog.enabled;
        settings.intervalMs = watchdog.intervalMs;
        settings.hangDetectionMs = watchdog.hangDetectionMs;
        settings.abortOnHang = watchdog.abortOnHang;
        settings.slowExecutionThresholdMs = watchdog.slowExecutionThresholdMs;
        mainQueue_.startWatchdog(&settings);
    } else {
        BS_LOG(kLogWarning, warning, "watchdog has been disabled in configuration");
    }
    // A negative threshold reads as "never slow" rather than wrapping to a huge value.
    mainQueue_.setSlowExecutionThresholdMs(
        watchdog.slowExecutionThresholdMs > 0 ? static_cast<uint64_t>(watchdog.slowExecutionThresholdMs) : 0);

    // Set before the timer, the watcher and the signal listener exist, because their handlers drop
    // their work while this is false. Set later, the watcher's first report of the document could
    // be lost. The dirty flag makes the first pass that finds the engine running go over the
    // records.
    running_.store(true);
    configurationDirty_ = true;

    const auto &health = cfg.externalHealthCheckResponder;
    // Port 0 means that no responder is wanted. One that cannot start is logged and dropped, and
    // the daemon goes on without it.
    if (health.listenPort != 0) {
        healthResponder_ = std::make_unique<ExternalHealthCheckResponder>(health.listenPort, health.immediateClose,
                                                                          this);
        if (!healthResponder_->start()) {
            BS_LOG(kLogError, error, "failed to start the external health check responder on port %d",
                   health.listenPort);
            healthResponder_->stop();
            healthResponder_.reset();
        }
    }

    // Without it no housekeeping would ever run: the start fails like any other.
    if (!mainTimer_.start("mainTimer", &BridgeServer::timerCallback, this, kMainTimerMs)) {
        BS_LOG(kLogFatal, fatal, "cannot start the housekeeping timer");
        return false;
    }

    if (!startNsmElection()) {
        BS_LOG(kLogWarning, warning,
               "NSM election is not running; bridges with resource gating remain disabled until election state is "
               "known");
    }

    if (!cfg.certStoreFileName.empty()) {
        // Opened before the engine is initialised. Any code but 0 fails the start, while an empty
        // file name skips the store altogether.
        int32_t rc = engine_->openCertStore(cfg.certStoreFileName, cfg.certStorePasswordHex);
        if (rc != 0) {
            BS_LOG(kLogFatal, fatal, "tavrixOpenCertStore() failed with error code %d for '%s': %s", rc,
                   cfg.certStoreFileName.c_str(), certStoreRefusal(cfg.certStoreFileName).c_str());
            return false;
        }
    }

    auto &policy = cfg.enginePolicy;
    // These five settings replace whatever the configuration holds: audio processing is on but
    // without hardware, at an internal rate of 8000 with one channel, and timelines are off. They
    // must be set before the policy is serialized for the engine below.
    policy.audio.enabled = true;
    policy.audio.hardwareEnabled = false;
    policy.audio.internalRate = 8000;
    policy.audio.internalChannels = 1;
    policy.timelines.enabled = false;
    int32_t rc = engine_->initialize(policy.serialize(-1), "{}");
    if (rc != 0) {
        BS_LOG(kLogFatal, fatal, "tavrixInitialize() failed with error code %d", rc);
        return false;
    }
    // Zero means that the start was accepted. engineRunning_ is set by the engine's own callback,
    // and until that arrives the housekeeping passes leave the records waiting.
    rc = engine_->start();
    if (rc != 0) {
        BS_LOG(kLogFatal, fatal, "tavrixStart() failed with error code %d", rc);
        return false;
    }

    if (!cfg.bridgingConfigurationFileName.empty() || !cfg.bridgingConfigurationFileCommand.empty()) {
        // Only a negative period is replaced by the default. Zero is handed to the watcher as it
        // is and does not draw the warning below, which covers 1 up to just under
        // kExcessiveIoBelowSecs.
        if (cfg.bridgingConfigurationFileCheckSecs < 0) {
            cfg.bridgingConfigurationFileCheckSecs = kDefaultCheckSecs;
            BS_LOG(kLogInfo, info, "setting bridgingConfigurationFileCheckSecs to %d seconds",
                   cfg.bridgingConfigurationFileCheckSecs);
        }
        if (cfg.bridgingConfigurationFileCheckSecs >= 1 &&
            cfg.bridgingConfigurationFileCheckSecs < kExcessiveIoBelowSecs) {
            BS_LOG(kLogWarning, warning, "bridgingConfigurationFileCheckSecs of %d seconds may cause excessive I/O",
                   cfg.bridgingConfigurationFileCheckSecs);
        }
        sourceWatcher_ = std::make_unique<ContentWatcher>();
        bool watching;
        // The file wins when both a file and a command are configured. checkConfigurationSource
        // makes the same choice, and the two must agree or a signalled check would read another
        // source than the watched one.
        if (!cfg.bridgingConfigurationFileName.empty()) {
            watching = sourceWatcher_->start(
                cfg.bridgingConfigurationFileName.c_str(), cfg.bridgingConfigurationFileCheckSecs, this,
                [](ContentWatcher *watcher, ContentWatcher::NotificationType_t, void *context, const unsigned char *,
                   uint64_t) {
                    // The bytes the watcher offers are ignored and the file is read again by its
                    // path, under the document bound. The watcher is passed along so that a read
                    // that fails only for the moment can be asked for again.
                    static_cast<BridgeServer *>(context)->processBridgingConfigurationFileChange(watcher->getPath(),
                                                                                                 watcher);
                });
        } else {
            // The leading '@' marks the text as a command and not a path: "cat doc.json" is handed
            // over as "@cat doc.json". Here the delivered bytes are used directly, since getting
            // them again would mean running the command again.
            const std::string command = "@" + cfg.bridgingConfigurationFileCommand;
            watching = sourceWatcher_->start(
                command.c_str(), cfg.bridgingConfigurationFileCheckSecs, this,
                [](ContentWatcher *, ContentWatcher::NotificationType_t, void *context, const unsigned char *data,
                   uint64_t size) {
                    static_cast<BridgeServer *>(context)->processBridgingConfigurationContentChange(data, size);
                });
        }
        // A watcher that fails to start does not fail start(). The flag then stays false, and a
        // configuration check signal is answered with a log line and no read.
        hasSourceWatcher_.store(watching);
    }

    if (!cfg.configurationCheckSignalName.empty()) {
        // With an id of "east", "check-${id}" becomes "check-east". Environment references are
        // expanded after that, so one that came in with the id is expanded as well.
        const std::string name = Utils::expandEnvironmentReferences(
            Utils::replaceAll(cfg.configurationCheckSignalName, "${id}", cfg.id).c_str());
        BS_LOG(kLogInfo, info, "configuration check semaphore name is '%s'", name.c_str());
        // A listener that cannot start is not fatal: the watcher still picks up changes at its own
        // checks, and only the immediate check on a signal is lost.
        if (!signalListener_.start(
                name.c_str(),
                [](void *context) { static_cast<BridgeServer *>(context)->onCheckConfigurationSignalled(); }, this)) {
            BS_LOG(kLogError, error, "failed to start the configuration signal listener with a name of '%s'",
                   name.c_str());
            // The listener has logged the cause; this says what to do about
            // it. The name may also be a leftover that nothing uses any more
            // (a crashed daemon's of another user, or root's), which only its
            // owner or root can remove.
            if (!signalListener_.failureCause().empty()) {
                BS_LOG(kLogError, error,
                       "give configurationCheckSignalName a name of this user's own, or, when nothing uses the name "
                       "any more, have its owner or root remove %s",
                       NamedSemaphore::filePath(name).c_str());
            }
        }
    } else {
        BS_LOG(kLogWarning, warning, "no configurationCheckSignalName provided - signalled change will not be supported");
    }
    return true;
}

void BridgeServer::stop() {
    // Stopped even when the server is not running, so a repeated call does this much and returns
    // at the test below.
    mainTimer_.stop();
    if (!running_.load()) {
        return;
    }
    BS_LOG(kLogDebug, debug, "stopping...");
    // Cleared before anything is torn down, so that timer ticks, source changes and check requests
    // that arrive from here on return without queuing work.
    running_.store(false);
    stopNsmElection();
    signalListener_.stop();
    if (engineRunning_.load()) {
        // Reset before the engine is asked to stop. The stopped event can arrive while stop() is
        // still being called, and a later reset would wipe it out and leave the wait without an
        // end. When the engine refuses to stop, no event is waited for.
        engineStopped_.reset();
        if (engine_->stop() == 0) {
            engineStopped_.wait();
        }
    }
    // Reached also when the engine never ran, for instance after a start() that failed at the
    // certificate store.
    engine_->shutdown();
    if (sourceWatcher_ != nullptr) {
        // Ended before the cleanup, because its callbacks hold a bare pointer to this server and
        // queue documents. A document queued earlier is processed ahead of the cleanup task.
        sourceWatcher_->stop();
        sourceWatcher_.reset();
    }
    hasSourceWatcher_.store(false);
    if (healthResponder_ != nullptr) {
        healthResponder_->stop();
        healthResponder_.reset();
    }
    // On the main queue, so that a task queued just before stop never sees
    // the maps emptied under it. The report file's last word is that the
    // daemon stopped.
    auto cleanup = [this] {
        writeStoppedStatusReport();
        doCleanup();
    };
    if (!mainQueue_.submitAndWait("doCleanup", cleanup)) {
        // When the main queue refuses the task, the cleanup runs on this thread, so the last
        // report is written and the maps are emptied either way.
        cleanup();
    }
    processMonitor_.stop();
    mainQueue_.stopWatchdog();
    // No new command is taken, and the ones already accepted are waited for. They can still post
    // to the main queue, since a re-read ends in queueReconciliation, which is why the main queue
    // is stopped last.
    commandQueue_.setAcceptingTasks(false);
    while (!commandQueue_.isIdle()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kDrainPollMs));
    }
    commandQueue_.stop();
    mainQueue_.stop();
    BS_LOG(kLogDebug, debug, "stopped");
}

// ---- engine callbacks -------------------------------------------------------

void BridgeServer::onEngineStartedCb(const char *) {
    // Handled on the thread the engine calls from and not on the main queue, unlike the group and
    // bridge events. The handler therefore keeps to atomic members and leaves the record maps
    // alone.
    if (BridgeServer *server = liveServer.load()) server->onEngineStarted();
}

void BridgeServer::onEngineStoppedCb(const char *) {
    // Not sent through the main queue: stop() is blocked until this event, and it should not have
    // to wait for tasks queued before it.
    if (BridgeServer *server = liveServer.load()) server->onEngineStopped();
}

// Each use defines one static callback. For example, (onGroupCreated, groupCreated) gives
// onGroupCreatedCb, which posts EventKind::groupCreated under the task name "onGroupCreated". The
// callback's second argument is ignored.
#define BS_ENTITY_CALLBACK(function, kind)                                                    \
    void BridgeServer::function##Cb(const char *id, const char *) {                            \
        if (BridgeServer *server = liveServer.load()) server->postEntityEvent(#function, EventKind::kind, id); \
    }
BS_ENTITY_CALLBACK(onGroupCreated, groupCreated)
BS_ENTITY_CALLBACK(onGroupCreateFailed, groupCreateFailed)
BS_ENTITY_CALLBACK(onGroupDeleted, groupDeleted)
BS_ENTITY_CALLBACK(onGroupConnected, groupConnected)
BS_ENTITY_CALLBACK(onGroupConnectFailed, groupConnectFailed)
BS_ENTITY_CALLBACK(onGroupDisconnected, groupDisconnected)
BS_ENTITY_CALLBACK(onGroupJoined, groupJoined)
BS_ENTITY_CALLBACK(onGroupJoinFailed, groupJoinFailed)
BS_ENTITY_CALLBACK(onGroupLeft, groupLeft)
BS_ENTITY_CALLBACK(onBridgeCreated, bridgeCreated)
BS_ENTITY_CALLBACK(onBridgeCreateFailed, bridgeCreateFailed)
BS_ENTITY_CALLBACK(onBridgeDeleted, bridgeDeleted)
#undef BS_ENTITY_CALLBACK

void BridgeServer::onGroupStatsReportCb(const char *id, const char *statsJson, const char *) {
    BridgeServer *server = liveServer.load();
    if (server == nullptr) {
        return;
    }
    // The texts are copied before the task is queued, since the engine's pointers need not outlive
    // this call and the task runs later.
    std::string groupId = textOrEmpty(id);
    std::string stats = textOrEmpty(statsJson);
    server->mainQueue_.submit("onGroupStatsReport", [server, groupId, stats] {
        server->applyGroupStatsReport(groupId, stats);
    });
}

// Registered but empty: a failed report leaves the figures of the last applied one in place.
void BridgeServer::onGroupStatsReportFailedCb(const char *, const char *) {}

void BridgeServer::onEngineStarted() {
    BS_LOG(kLogDebug, debug, "onEngineStarted");
    engineRunning_.store(true);
    // Stays -1 when the device list cannot be read, holds no match or throws. Groups are then
    // created with an output id of -1.
    int32_t deviceId = -1;
    try {
        ConfigurationObjects::ListOfAudioDeviceDescriptor devices;
        const std::string text = engine_->getAudioDevices();
        if (devices.deserialize(text.c_str())) {
            for (const auto &device : devices.list) {
                // Name and direction must both match, so an input device of the same name is
                // passed over. The first match ends the search.
                if (device.name == kNullSpeakerName &&
                    device.direction == ConfigurationObjects::AudioDeviceDescriptor::dirOutput) {
                    deviceId = device.deviceId;
                    break;
                }
            }
        }
    } catch (...) {
        // Nothing may leave this method as an exception, because its caller is the engine's C
        // callback. Dropping back to -1 treats the failure like a device that was not found.
        deviceId = -1;
    }
    nullSpeakerDeviceId_.store(deviceId);
    BS_LOG(kLogDebug, debug, "onEngineStarted null speaker device ID is %d", deviceId);
}

void BridgeServer::onEngineStopped() {
    BS_LOG(kLogDebug, debug, "onEngineStopped");
    // Cleared before the notification, so that stop(), once woken, and any housekeeping pass after
    // it see the engine as not running.
    engineRunning_.store(false);
    engineStopped_.notify();
}

void BridgeServer::postEntityEvent(const char *taskName, EventKind kind, const char *id) {
    // Copied here because the engine's pointer need not be valid once the callback returns, and
    // the task runs after that.
    std::string entityId = textOrEmpty(id);
    // A refused submit loses the event, as the next reconciliation recovers it.
    mainQueue_.submit(taskName, [this, kind, entityId] { applyEntityEvent(kind, entityId); });
}

void BridgeServer::applyEntityEvent(EventKind kind, const std::string &id) {
    // Runs on the main queue and turns an event into the record's state. An event for an unknown
    // id is dropped, which is the normal end of a removed record: the pass erases it before the
    // engine's deleted event is applied. A recreated bridge stays in the map, so its state can go
    // from kCreating to kDeleted, for the old one, and then to kOk.
    const char *text = id.c_str();
    switch (kind) {
        case EventKind::bridgeCreated:
        case EventKind::bridgeCreateFailed:
        case EventKind::bridgeDeleted: {
            BridgeEntry *entry = findBridge(id);
            if (entry == nullptr) {
                return;
            }
            if (kind == EventKind::bridgeCreated) {
                BS_LOG(kLogDebug, debug, "onBridgeCreated : '%s'", text);
                entry->state = BridgeEntry::kOk;
            } else if (kind == EventKind::bridgeCreateFailed) {
                BS_LOG(kLogDebug, debug, "onBridgeCreateFailed : '%s'", text);
                entry->state = BridgeEntry::kError;
            } else {
                BS_LOG(kLogDebug, debug, "onBridgeDeleted : '%s'", text);
                entry->state = BridgeEntry::kDeleted;
            }
            return;
        }
        // The group kinds end up here and go on to the group lookup. Bridges and groups live in
        // separate maps, so the same id in both does not mix them up.
        default:
            break;
    }
    GroupEntry *entry = findGroup(id);
    if (entry == nullptr) {
        return;
    }
    switch (kind) {
        case EventKind::groupCreated: {
            BS_LOG(kLogDebug, debug, "onGroupCreated : '%s'", text);
            // Creating a group is only the first step, and it joins as soon as it exists. The
            // state is set before the call so that a refused join can replace it with kError.
            entry->state = GroupEntry::kJoining;
            int32_t rc = engine_->joinGroup(id);
            if (rc != 0) {
                BS_LOG(kLogError, error, "tavrixJoinGroup faled for : '%s' with code %d", text, rc);
                entry->state = GroupEntry::kError;
            }
            break;
        }
        case EventKind::groupCreateFailed:
            BS_LOG(kLogError, error, "onGroupCreateFailed : '%s'", text);
            entry->state = GroupEntry::kError;
            break;
        case EventKind::groupJoined:
            BS_LOG(kLogDebug, debug, "onGroupJoined : '%s'", text);
            // Joined does not yet mean connected. The group counts as kOk only once groupConnected
            // arrives, and goes back to kDisconnected when the connection is lost.
            entry->state = GroupEntry::kDisconnected;
            break;
        case EventKind::groupJoinFailed:
            BS_LOG(kLogError, error, "onGroupJoinFailed : '%s'", text);
            entry->state = GroupEntry::kError;
            break;
        case EventKind::groupConnected:
            BS_LOG(kLogDebug, debug, "onGroupConnected : '%s'", text);
            entry->state = GroupEntry::kOk;
            break;
        case EventKind::groupConnectFailed:
            BS_LOG(kLogError, error, "onGroupConnectFailed : '%s'", text);
            // Not final: a later groupConnected event sets the same record to kOk.
            entry->state = GroupEntry::kError;
            break;
        case EventKind::groupDisconnected:
            BS_LOG(kLogDebug, debug, "onGroupDisconnected : '%s'", text);
            entry->state = GroupEntry::kDisconnected;
            break;
        case EventKind::groupLeft:
            BS_LOG(kLogDebug, debug, "onGroupLeft : '%s'", text);
            entry->state = GroupEntry::kLeft;
            break;
        case EventKind::groupDeleted:
            BS_LOG(kLogDebug, debug, "onGroupDeleted : '%s'", text);
            entry->state = GroupEntry::kDeleted;
            break;
        default:
            break;
    }
}

// ---- timer and housekeeping -------------------------------------------------

bool BridgeServer::timerCallback(void *context) {
    auto *server = static_cast<BridgeServer *>(context);
    // running_ is tested first, so that a tick during the shutdown is skipped quietly instead of
    // being logged as a fatal queue failure.
    if (server->running_.load() &&
        !server->mainQueue_.submit("timerCallback", [server] { server->performHousekeeping(); })) {
        BS_LOG(kLogFatal, fatal, "TaskExecutor enqueue failure for timerCallback()");
    }
    return true;
}

void BridgeServer::performHousekeeping() {
    // Queues the pass instead of running it, so the pass has not happened when this returns.
    // Called from processBridgingConfiguration, this lets that task and its watchdog budget end
    // before the pass opens a budget of its own.
    if (!mainQueue_.submit("performHousekeeping", [this] { housekeepingPass(); })) {
        BS_LOG(kLogFatal, fatal, "TaskExecutor enqueue failure for performHousekeeping()");
    }
}

int64_t BridgeServer::applyWatchdogBudgetMs(size_t records) const {
    // A fixed allowance plus a share for each record: 30 records give the base plus 30 times the
    // per-record amount. The count is widened to 64 bits before the multiplication so that the
    // product is not cut short.
    return kApplyWatchdogBudgetMs + static_cast<int64_t>(records) * kApplyWatchdogBudgetPerRecordMs;
}

void BridgeServer::housekeepingPass() {
    // While the engine is not running the dirty flag is left set, so a document that arrives early
    // is carried out by the first pass after the engine's started event.
    if (engineRunning_.load()) {
        if (configurationDirty_) {
            // One engine call per new or changed record: a large document
            // takes a while, which is no hang.
            WatchdogBudget budget(mainQueue_, applyWatchdogBudgetMs(bridges_.size() + groups_.size()));
            checkOnBridges();
            checkOnGroups();
            // Cleared only after both maps have been gone over. A new document sets it in another
            // main-queue task, which comes before or after this pass and not in the middle of it.
            configurationDirty_ = false;
        }
        checkNsmBridgeHealth();
    }
    produceStatusReportIfNeeded();
    // Counted at the very end and also when the engine is down, so a higher count means that a
    // whole pass is over, not that the engine was touched.
    housekeepingPasses_.fetch_add(1);
}

// ---- sources ----------------------------------------------------------------

bool BridgeServer::loadBridgingConfigurationFromJson(const std::string &text,
                                                     ConfigurationObjects::BridgingConfiguration &configuration,
                                                     NsmBindings &bindings, const std::string &source) const {
    return BridgingDocumentLoader::load(text, configuration_.nsm.nodes, configuration, bindings, source);
}

void BridgeServer::queueReconciliation(const char *taskName, const char *failureText, const std::string &text,
                                       const std::string &source) {
    // Parses on the caller's thread, so the main queue receives finished documents. A text that
    // does not load is dropped, and the records in force stay as they are. The document is shared
    // because the task outlives this call and also changes the document in place, which a plain
    // captured copy would not allow.
    auto document = std::make_shared<ConfigurationObjects::BridgingConfiguration>();
    auto bindings = std::make_shared<NsmBindings>();
    if (!loadBridgingConfigurationFromJson(text, *document, *bindings, source)) {
        return;
    }
    // The bindings travel in the task with the document they came from.
    if (!mainQueue_.submit(taskName, [this, document, bindings] { processBridgingConfiguration(*document, *bindings); })) {
        BS_LOG(kLogError, error, "%s", failureText);
    }
}

void BridgeServer::processBridgingConfigurationFileChange(const std::string &fileName, ContentWatcher *watcher) {
    if (!running_.load()) {
        return;
    }
    BS_LOG(kLogDebug, debug, "processBridgingConfigurationFileChange '%s'", fileName.c_str());
    const std::string source = "file '" + fileName + "'";
    // Runs on the watcher's thread, which the stop waits for: the read never
    // blocks (a FIFO, a device) and never goes past the document bound,
    // whatever the file does; a file larger than the bound is refused unread.
    std::string text;
    const RegularFileRead read =
        platformReadRegularFile(fileName.c_str(), BridgingDocumentLoader::kMaxDocumentBytes, text);
    switch (read.error) {
        case RegularFileReadError::none:
            break;
        case RegularFileReadError::tooLarge:
            // The result is not needed here, as the read has already found the file too large.
            BridgingDocumentLoader::acceptsSize(source, read.size);
            return;
        default:
            // A signalled check passes no watcher, so nothing could be asked to report the file
            // again; such a failure is logged below as a plain refusal.
            if (read.failedForNow() && watcher != nullptr) {
                // Judges nothing of the document, and the file may never
                // change again: the watcher reports it at its next pass.
                watcher->reportAgain();
                BS_LOG(kLogError, error, "bridging configuration from %s refused: %s; read again at the next check",
                       source.c_str(), read.reason().c_str());
                return;
            }
            BS_LOG(kLogError, error, "bridging configuration from %s refused: %s", source.c_str(),
                   read.reason().c_str());
            return;
    }
    if (text.empty()) {
        // An empty file is not taken as a configuration without bridges: nothing is queued, and
        // the bridges in force stay.
        BS_LOG(kLogError, error, "bridging configuration from %s refused: the file is empty", source.c_str());
        return;
    }
    queueReconciliation("processBridgingConfigurationFileChange",
                        "TaskExecutor enqueue failure for processBridgingFileChange()", text, source);
}

void BridgeServer::processBridgingConfigurationContentChange(const unsigned char *bytes, uint64_t count) {
    if (!running_.load()) {
        return;
    }
    // Output beginning with '0' is a source's way of saying "nothing new".
    if (count == 0 || bytes == nullptr || bytes[0] == '0') {
        return;
    }
    BS_LOG(kLogDebug, debug, "processBridgingContentChange");
    const std::string source = "command '" + configuration_.bridgingConfigurationFileCommand + "'";
    // The size is tested before the bytes are copied into a string, so oversized output is not
    // duplicated first.
    if (!BridgingDocumentLoader::acceptsSize(source, count)) {
        return;
    }
    queueReconciliation("processBridgingConfigurationContentChange",
                        "TaskExecutor enqueue failure for processBridgingContentChange()",
                        std::string(reinterpret_cast<const char *>(bytes), count), source);
}

void BridgeServer::checkConfigurationSource() {
    // Reads the source on the calling thread and can wait up to kCommandTimeoutMs for a command.
    // It is therefore run on the command queue, where a slow command does not hold up housekeeping
    // or engine events.
    const auto &cfg = configuration_;
    if (!cfg.bridgingConfigurationFileName.empty()) {
        processBridgingConfigurationFileChange(cfg.bridgingConfigurationFileName);
    } else if (!cfg.bridgingConfigurationFileCommand.empty()) {
        const std::string output =
            Utils::runCommand(processLog(), kTag, cfg.bridgingConfigurationFileCommand.c_str(), kCommandTimeoutMs);
        // The output goes through the same tests as the watcher's: an empty one, or one that
        // begins with '0', changes nothing.
        processBridgingConfigurationContentChange(reinterpret_cast<const unsigned char *>(output.data()),
                                                  output.size());
    }
}

void BridgeServer::onCheckConfigurationSignalled() {
    BS_LOG(kLogDebug, debug, "onCheckConfigurationSignalled");
    // One line at the default level for each raise taken (a burst taken
    // together is one), so that whoever raised it sees that it arrived.
    // However often the signal is raised, at most one re-read waits behind
    // the one running: a burst of posts cannot queue a burst of reads.
    if (hasSourceWatcher_.load()) {
        BS_LOG(kLogInfo, info, "configuration check signal received: re-reading the bridging configuration");
        requestImmediateConfigurationCheck("signal");
    } else {
        BS_LOG(kLogInfo, info, "configuration check signal received: no bridging configuration source is watched");
    }
}

void BridgeServer::requestImmediateConfigurationCheck(const char *reason) {
    if (!running_.load()) {
        return;
    }
    // checkPending_ says that a request has not been picked up by a read yet, and checkScheduled_
    // that a task is queued or running. Pending is raised first, so that a caller who finds a task
    // already scheduled can leave and rely on it. Three requests during one read set the same flag
    // and lead to one further read.
    checkPending_.exchange(true);
    bool expected = false;
    if (!checkScheduled_.compare_exchange_strong(expected, true)) {
        return;
    }
    std::string why = reason != nullptr ? reason : "n/a";
    if (!commandQueue_.submit("requestImmediateConfigurationCheck", [this, why] {
            do {
                // Lowered before the read and not after it: a request that comes in during the
                // read raises the flag again and causes another round, as the source may have
                // changed after it was read.
                checkPending_.exchange(false);
                BS_LOG(kLogDebug, debug, "requestImmediateConfigurationCheck(%s)", why.c_str());
                checkConfigurationSource();
            } while (checkPending_.load());
            checkScheduled_.exchange(false);
            // Closes the gap between the loop's last test and the line above. A request in that
            // moment found checkScheduled_ still set and returned, so its pending flag is looked
            // at once more and a new task is queued for it.
            if (checkPending_.load()) {
                requestImmediateConfigurationCheck(why.c_str());
            }
        })) {
        // Without this a single refused task would leave the flag set, and each later request
        // would return early in the belief that a task was on its way.
        checkScheduled_.exchange(false);
        BS_LOG(kLogError, error, "TaskExecutor enqueue failure for requestImmediateConfigurationCheck()");
    }
}

// ---- reconciliation ---------------------------------------------------------

bool BridgeServer::processBridgingConfiguration(ConfigurationObjects::BridgingConfiguration &document,
                                                const NsmBindings &bindings) {
    // Runs on the main queue and changes records only; the engine calls follow in the housekeeping
    // pass. The document is altered on the way, by the active flag of bridges and several group
    // fields. False is returned for a document that does not fit the server's mode and after an
    // exception.
    bool result = false;
    // Every record is written and compared as text: a large document takes a
    // while, which is no hang.
    WatchdogBudget budget(mainQueue_, applyWatchdogBudgetMs(document.bridges.size() + document.groups.size()));
    try {
        const int32_t mode = configuration_.mode;
        bool modeOk = true;
        for (auto &group : document.groups) {
            // Raw mode forces each group to raw, whatever the document says. The multistream and
            // mixed modes instead insist on audio groups, and one group of another type rejects
            // the whole document before any record is touched. In other modes the groups keep
            // their own settings.
            if (mode == ConfigurationObjects::BridgingServerConfiguration::modeRaw) {
                group.type = ConfigurationObjects::Group::gtRaw;
                group.bridgeTargetOutputDetail.mode = ConfigurationObjects::GroupBridgeTargetOutputDetail::bomRaw;
            } else if (mode == ConfigurationObjects::BridgingServerConfiguration::modeMultistream ||
                       mode == ConfigurationObjects::BridgingServerConfiguration::modeMixedStream) {
                if (group.type != ConfigurationObjects::Group::gtAudio) {
                    BS_LOG(kLogFatal, fatal, "system mode is audio but group '%s' is not of type 1 (gtAudio)",
                           group.id.c_str());
                    modeOk = false;
                    break;
                }
                // The server's mode number is used directly as the group's output mode, so the two
                // enumerations must keep the same values for the multistream and mixed modes.
                group.bridgeTargetOutputDetail.mode =
                    static_cast<ConfigurationObjects::GroupBridgeTargetOutputDetail::BridgingOpMode>(mode);
            }
        }
        if (modeOk) {
            rebuildNsmRegistrations(document, bindings);
            checkNsmCooldowns(static_cast<uint64_t>(reportNowMs()));
            // Read once, so that the gate judges all bridges of this document against the same
            // moment.
            const uint64_t now = static_cast<uint64_t>(reportNowMs());

            // Each record is first taken as gone, and the loop below takes that back for the
            // bridges the document still has active. What stays marked is deleted by the next
            // pass.
            for (auto &entry : bridges_) {
                entry.second->notConfigured = true;
            }
            // Stands in for a bridge without a binding. Its ids are empty, so a record made from
            // it is not marked as owned. It is declared outside the loop because the loop holds a
            // reference to it.
            const NsmBinding unbound;
            for (auto &bridge : document.bridges) {
                auto found = bindings.find(bridge.id);
                const NsmBinding &binding = found != bindings.end() ? found->second : unbound;
                BridgeEntry *record = findBridge(bridge.id);
                const bool active = nsmBridgeGate(bridge, binding, record, now);
                // Set before the bridge is serialized, so the gate's decision is part of the text
                // that is stored and compared.
                bridge.active = active;
                if (active && record == nullptr) {
                    auto entry = std::make_unique<BridgeEntry>();
                    entry->id = bridge.id;
                    entry->name = bridge.name;
                    entry->bridge = bridge;
                    entry->bridgeText = bridge.serialize(-1);
                    entry->nsmNodeId = binding.nodeId;
                    entry->nsmDomainId = binding.domainId;
                    entry->nsmResourceId = binding.resourceId;
                    entry->nsmOwned = !binding.nodeId.empty() && !binding.resourceId.empty();
                    BS_LOG(kLogDebug, debug, "processBridgingConfiguration adding bridge %s", bridge.id.c_str());
                    // The engine knows nothing of the bridge yet. The pass creates it because the
                    // new record's state is still kNone.
                    bridges_[bridge.id] = std::move(entry);
                } else if (active) {
                    record->notConfigured = false;
                    record->nsmNodeId = binding.nodeId;
                    record->nsmDomainId = binding.domainId;
                    record->nsmResourceId = binding.resourceId;
                    std::string text = bridge.serialize(-1);
                    // Compares what the parsed bridge serializes to, not the source's own bytes,
                    // so different spacing in the file recreates nothing. A changed setting does,
                    // even a small one, because the bridge is deleted and created anew and not
                    // updated in place.
                    record->recreate = record->bridgeText != text;
                    if (record->recreate) {
                        record->bridge = bridge;
                        record->bridgeText = std::move(text);
                        BS_LOG(kLogDebug, debug, "processBridgingConfiguration recreating bridge %s",
                               bridge.id.c_str());
                    } else {
                        BS_LOG(kLogDebug, debug, "processBridgingConfiguration nothing to do for bridge %s",
                               bridge.id.c_str());
                    }
                } else {
                    if (record != nullptr) {
                        record->notConfigured = true;
                        // The stored text is rewritten as inactive. Should the bridge become
                        // active again before a pass has erased the record, for instance while the
                        // engine is down, its new text differs and it is recreated. After the
                        // erasure it comes back as a new record.
                        record->bridge.active = false;
                        record->bridgeText = record->bridge.serialize(-1);
                        record->nsmNodeId = binding.nodeId;
                        record->nsmDomainId = binding.domainId;
                        record->nsmResourceId = binding.resourceId;
                        record->unhealthySinceMs = 0;
                    }
                    BS_LOG(kLogDebug, debug,
                           "processBridgingConfiguration bridge %s is inactive (enabled=%d, active=%d, "
                           "nsmDomainId='%s', resource='%s')",
                           bridge.id.c_str(), bridge.enabled ? 1 : 0, active ? 1 : 0, binding.domainId.c_str(),
                           binding.resourceId.c_str());
                }
            }

            for (auto &entry : groups_) {
                entry.second->notConfigured = true;
            }
            for (auto &group : document.groups) {
                // These changes are made before the group is serialized, so stored and new text
                // carry them alike. Switching the timeline on in the document therefore neither
                // enables it nor recreates the group.
                group.timeline.enabled = false;
                group.disablePacketEvents = true;
                if (zpOverride_.has_value()) {
                    // Replaces the group's whole list with the one override. The list is then not
                    // empty, so the test for missing networking below does not apply to the group.
                    group.zuvanpoints.assign(1, *zpOverride_);
                }
                if (group.zuvanpoints.empty() && group.rx.address.empty() && group.tx.address.empty() &&
                    group.appTransport.id.empty()) {
                    BS_LOG(kLogWarning, warning, "group %s does not have any networking", group.id.c_str());
                    // Reached only when the group has no zuvanpoint, no receive address, no
                    // transmit address and no transport id; any one of them is enough to leave it
                    // alone. The group is kept with a placeholder transport instead of being
                    // refused.
                    group.appTransport.enabled = true;
                    group.appTransport.id = "BLACKHOLE";
                }
                GroupEntry *record = findGroup(group.id);
                if (record == nullptr) {
                    auto entry = std::make_unique<GroupEntry>();
                    entry->id = group.id;
                    entry->name = group.name;
                    entry->group = group;
                    entry->groupText = group.serialize(-1);
                    BS_LOG(kLogDebug, debug, "processBridgingConfiguration adding group %s", group.id.c_str());
                    groups_[group.id] = std::move(entry);
                } else {
                    record->notConfigured = false;
                    std::string text = group.serialize(-1);
                    record->recreate = record->groupText != text;
                    if (record->recreate) {
                        record->group = group;
                        record->groupText = std::move(text);
                        BS_LOG(kLogDebug, debug, "processBridgingConfiguration recreating group %s",
                               group.id.c_str());
                    } else {
                        BS_LOG(kLogDebug, debug, "processBridgingConfiguration nothing to do for group %s",
                               group.id.c_str());
                    }
                }
            }

            // Collects the groups named by the bridges that remain active. If bridge "north" holds
            // groups "a1" and "a2" and the document also lists "a3", then "a3" is marked for
            // deletion; when "north" becomes inactive, all three are. This has to follow both
            // loops, since it relies on their marks.
            std::set<std::string> bridged;
            for (const auto &entry : bridges_) {
                if (!entry.second->notConfigured) {
                    bridged.insert(entry.second->bridge.groups.begin(), entry.second->bridge.groups.end());
                }
            }
            for (auto &entry : groups_) {
                if (!entry.second->notConfigured && bridged.count(entry.first) == 0) {
                    BS_LOG(kLogDebug, debug, "processBridgingConfiguration deleting unbridged group %s",
                           entry.first.c_str());
                    entry.second->notConfigured = true;
                }
            }
            result = true;
        }
    } catch (...) {
        result = false;
    }
    // Done for a rejected document too. The pass is queued at once, so an accepted change need not
    // wait for the next timer tick; with the engine down, the flag keeps the work for later.
    configurationDirty_ = true;
    performHousekeeping();
    return result;
}

namespace {

// One engine-side pass over a record map: delete what is no longer
// configured (and forget it), delete what must be recreated, then create
// what is new or recreated. The texts are the three debug lines, each with
// one "%s" for the id.
template <class Entry, class DeleteFn, class CreateFn>
void applyRecordsToEngine(std::map<std::string, std::unique_ptr<Entry>> &records, const char *unusedText,
                          const char *recreateText, const char *createText, DeleteFn deleteInEngine,
                          CreateFn createInEngine) {
    if (records.empty()) {
        return;
    }
    // The ids are collected first and erased after the loop, as erasing an entry inside a range
    // loop would invalidate the iterator it stands on.
    std::vector<std::string> unused;
    for (const auto &entry : records) {
        if (entry.second->notConfigured) {
            BS_LOG(kLogDebug, debug, unusedText, entry.first.c_str());
            deleteInEngine(entry.first);
            unused.push_back(entry.first);
        } else if (entry.second->recreate) {
            BS_LOG(kLogDebug, debug, recreateText, entry.first.c_str());
            // The record stays in the map, and the second loop creates it again. Deletions come
            // before creations, so the old instance is asked to go before the same id is used
            // again.
            deleteInEngine(entry.first);
        }
    }
    for (const auto &id : unused) {
        records.erase(id);
    }
    for (auto &entry : records) {
        Entry &record = *entry.second;
        // Picks new and changed records only. One that is in kError or kDeleted is not created
        // again by a further pass unless a document marks it as changed.
        if (record.recreate || record.state == Entry::kNone) {
            // Set before the engine is called. The engine's answer is posted to the main queue,
            // which is busy with this pass, so it is applied afterwards and has the last word over
            // this state.
            record.state = Entry::kCreating;
            BS_LOG(kLogDebug, debug, createText, entry.first.c_str());
            if (createInEngine(record) != 0) {
                // A refused call is recorded at once, without waiting for a failure event from the
                // engine.
                record.state = Entry::kError;
            }
        }
    }
}

}  // namespace

void BridgeServer::checkOnBridges() {
    // The engine is given the stored bridgeText itself, so what it runs is the text that the next
    // document is compared with.
    BS_LOG(kLogDebug, debug, "checkOnBridges");
    applyRecordsToEngine(
        bridges_, "checkOnBridges deleting unused bridge %s", "checkOnBridges deleting recreatable bridge %s",
        "checkOnBridges creating bridge %s", [this](const std::string &id) { engine_->deleteBridge(id); },
        [this](const BridgeEntry &record) { return engine_->createBridge(record.bridgeText); });
}

void BridgeServer::checkOnGroups() {
    BS_LOG(kLogDebug, debug, "checkOnGroups");
    applyRecordsToEngine(
        groups_, "checkOnGroups deleting unused group %s", "checkOnGroups deleting recreatable group %s",
        "checkOnGroups creating group %s", [this](const std::string &id) { engine_->deleteGroup(id); },
        [this](const GroupEntry &record) {
            // Bridged groups never capture and play into the engine's null speaker.
            ConfigurationObjects::Group forEngine = record.group;
            // Works on a copy, so the device settings do not enter the record or its groupText.
            // Stored there, they would make an unchanged group look changed at the next document.
            forEngine.audio.enabled = true;
            forEngine.audio.inputId = -1;
            // Read when the group is created: a group made while the id was still -1 keeps that
            // until it is recreated.
            forEngine.audio.outputId = nullSpeakerDeviceId_.load();
            return engine_->createGroup(forEngine.serialize(-1));
        });
}

void BridgeServer::doCleanup() {
    // Only forgets the records and makes no delete calls, because stop() has already shut the
    // engine down by the time this runs.
    for (const auto &entry : bridges_) {
        BS_LOG(kLogDebug, debug, "doCleanup deleting bridge %s", entry.first.c_str());
    }
    bridges_.clear();
    for (const auto &entry : groups_) {
        BS_LOG(kLogDebug, debug, "doCleanup deleting group %s", entry.first.c_str());
    }
    groups_.clear();
}

BridgeEntry *BridgeServer::findBridge(const std::string &id) {
    // The map owns the record, and a pass can erase it. Use the pointer within the main-queue task
    // that asked for it, and do not keep it for a later one.
    auto it = bridges_.find(id);
    return it != bridges_.end() ? it->second.get() : nullptr;
}

GroupEntry *BridgeServer::findGroup(const std::string &id) {
    // Null for an unknown id. As with bridges, the pointer is good only until a pass erases the
    // record.
    auto it = groups_.find(id);
    return it != groups_.end() ? it->second.get() : nullptr;
}

std::vector<BridgeEntry> BridgeServer::bridgeEntries() {
    std::vector<BridgeEntry> copy;
    // The copying is done on the main queue, so the caller gets one consistent picture of the
    // records. The reference to the local vector holds because the call waits for the task. If the
    // queue refuses it, the result is empty, just as with no bridges at all.
    mainQueue_.submitAndWait("bridgeEntries", [this, &copy] {
        for (const auto &entry : bridges_) copy.push_back(*entry.second);
    });
    return copy;
}

std::vector<GroupEntry> BridgeServer::groupEntries() {
    std::vector<GroupEntry> copy;
    // Copied on the main queue for the same reason as the bridges. The two lists come from
    // separate tasks, so a document may be processed between them.
    mainQueue_.submitAndWait("groupEntries", [this, &copy] {
        for (const auto &entry : groups_) copy.push_back(*entry.second);
    });
    return copy;
}

// Waits for the tasks queued ahead of it, not for those they post in turn. A reconciliation task
// queues its housekeeping pass behind an already waiting flush, so it takes a second flush to see
// the engine calls done.
void BridgeServer::flushMainQueue() { mainQueue_.submitAndWait("flushMainQueue", [] {}); }

// A finished re-read may just have put its document on the main queue, so flush this queue first
// and the main queue after it.
void BridgeServer::flushCommandQueue() { commandQueue_.submitAndWait("flushCommandQueue", [] {}); }
