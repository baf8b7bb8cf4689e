#pragma once

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bridge/bridge_server_entries.h"
#include "bridge/bridging_document_loader.h"
#include "bridge/engine_api.h"
#include "bridge/external_health_check_responder.h"
#include "bridge/i_external_health_check_notifications.h"
#include "bridge/status_report_rates.h"
#include "config/bridging_configuration.h"
#include "config/bridging_server_configuration.h"
#include "config/zuvanpoint.h"
#include "foundation/content_watcher.h"
#include "foundation/i_monotonic_clock.h"
#include "foundation/periodic_timer.h"
#include "foundation/process_monitor.h"
#include "foundation/signal_listener.h"
#include "foundation/task_executor.h"
#include "foundation/tavrix_semaphore.h"
#include "nsm/state_machine.h"

// Keeps the configured bridges and groups alive in the engine. One per
// process: created with the service configuration, started once, stopped once.
//
// Threads: the constructor, start, stop and the snapshot helpers run on the
// owner's thread. Every bridge and group record lives on "bridgeSrvMainQ":
// engine events, the timer, the source watcher and the signal listener only
// post tasks there. Reads of the source on demand (signal, check requests) run
// on "cmdLauncher", so that a slow source command never holds the main queue.
// Log lines carry the tag "BridgeServer".
class BridgeServer : public IExternalHealthCheckNotifications {
public:
    // Makes the election machine of one NSM node (tests script the election
    // through it).
    using NsmMachineFactory = std::function<std::unique_ptr<nsm::StateMachine>(const std::string &nodeId)>;

    // Null seams take their defaults: the linked library, real election machines.
    explicit BridgeServer(const ConfigurationObjects::BridgingServerConfiguration &configuration,
                          std::unique_ptr<IEngineApi> engine = nullptr, NsmMachineFactory nsmMachines = nullptr);
    BridgeServer(const BridgeServer &) = delete;
    BridgeServer &operator=(const BridgeServer &) = delete;
    ~BridgeServer() override;

    // Before start: every group gets this one relay server instead of its own list.
    void setZuvanpointOverride(const std::optional<ConfigurationObjects::Zuvanpoint> &zpOverride);

    // True when the engine runs and the server is in service. After false the
    // caller still calls stop.
    bool start();
    // Stops what start started and returns when it has stopped. Safe without
    // start and after a failed start. Not from an engine callback.
    void stop();

    // Counts the probe for the status report; the responder's acceptor thread.
    void onExternalHealthCheck() override { healthCheckCount_.fetch_add(1, std::memory_order_relaxed); }

    // Posts one housekeeping pass to the main queue.
    void performHousekeeping();

    // Reads a file / in-memory text and queues its reconciliation; any thread.
    // A file is read without blocking and at most to
    // BridgingDocumentLoader::kMaxDocumentBytes; one that is not a regular
    // file, or grows past the bound while read, is refused with the error
    // line "bridging configuration from file '<name>' refused: <reason>". A
    // read that failed for what the system did at that moment
    // (RegularFileRead::failedForNow: no descriptor free, ...) of a file its
    // `watcher` reported asks the watcher to report it again at its next
    // pass, whether or not it changes, and the line ends "; read again at
    // the next check".
    void processBridgingConfigurationFileChange(const std::string &fileName, ContentWatcher *watcher = nullptr);
    void processBridgingConfigurationContentChange(const unsigned char *bytes, uint64_t count);
    // Asks for a read of the source, coalescing requests; any thread.
    void requestImmediateConfigurationCheck(const char *reason);

    // source names where text came from, for the refusal line.
    bool loadBridgingConfigurationFromJson(const std::string &text,
                                           ConfigurationObjects::BridgingConfiguration &configuration,
                                           NsmBindings &bindings, const std::string &source = "text") const;

    // The working copy of the service configuration (start adjusts it).
    const ConfigurationObjects::BridgingServerConfiguration &configuration() const { return configuration_; }
    bool isRunning() const { return running_.load(); }
    bool isEngineRunning() const { return engineRunning_.load(); }
    int32_t nullSpeakerDeviceId() const { return nullSpeakerDeviceId_.load(); }
    bool hasHealthResponder() const { return healthResponder_ != nullptr; }

    // ---- status report and console views (status report owner) ----------
    // The report's group and bridge detail arrays as JSON text. A writer
    // that dumps a report passes one to getReport: the arrays then stand in
    // the report as markers, each item's text is kept with its entry and
    // remade only when what it shows changes, and spliceDetail puts the
    // arrays in the dumped text. Reusing one keeps its buffers.
    struct ReportDetail {
        std::string groups;
        std::string bridges;
        bool groupsMarked = false;
        bool bridgesMarked = false;
        // The items' serials (GroupEntry::detailSerial, BridgeEntry::
        // detailSerial) the arrays were made of, in order: when a report's
        // items are the same, the array is kept as it is.
        std::vector<uint64_t> groupSerials;
        std::vector<uint64_t> bridgeSerials;
    };
    // Fills report with "bridges", "deviceId", "groups", "healthChecks",
    // "hostName", "nsm", "queue", "resources" and "systemCpuLoad"; with
    // includeGroupDetail it also asks the engine for fresh group statistics,
    // which show in a later report. Main queue.
    void buildReport(nlohmann::json &report);
    void buildReport(nlohmann::json &report, ReportDetail *detail);
    // buildReport on the main queue, waiting for it: directly on the main
    // queue, else only when the queue runs and is idle at that moment (never
    // behind a backlog). False when not running, busy or refused. Any thread.
    bool getReport(nlohmann::json &report);
    bool getReport(nlohmann::json &report, ReportDetail *detail);
    // Replaces each marker in text (a compact dump) by its array; false when
    // a marker is not found exactly once, and the caller dumps a report built
    // without markers instead.
    static bool spliceDetail(std::string &text, const ReportDetail &detail);
    // The bridge server's report writer, run at the end of every
    // housekeeping pass: writes the file when due and queues its command on
    // "cmdLauncher". Main queue.
    void produceStatusReportIfNeeded();
    // The stop's last report, once the engine has stopped and before the
    // records go: every group and bridge marked deleted and
    // "bridgeCoreRunning" false, so that the file no longer shows a running
    // daemon. The file only (no command, no upload: the stop waits for
    // neither); the counters as last read. Main queue (or after it stopped).
    void writeStoppedStatusReport();
    // A group's engine statistics ({"groupStats":{"rxTraffic":…,"txTraffic":…}})
    // into its record; anything else is ignored. Main queue.
    void applyGroupStatsReport(const std::string &groupId, const std::string &statsJson);
    // The bridges table ("b"). Main queue.
    void printBridgesTable(FILE *out);
    // Console views. "b" prints on the main queue and returns once printed
    // (false when the queue refused the task); "cfg" prints on the caller's
    // thread, as the configuration no longer changes once started (true);
    // "s" waits for the report (or says it is unavailable). Secrets show as
    // "<redacted>".
    bool showBridges(FILE *out = stdout);
    bool showConfiguration(FILE *out = stdout);
    void showStats(FILE *out = stdout);
    // The clock of the report schedule and rates; null: the steady clock.
    // Before start.
    void setReportClock(IMonotonicClock *clock) { reportClock_ = clock; }
    // The base of "uptime"; Daemon::processStartUtcMs by default. Before start.
    void setProcessStartUtcMs(uint64_t utcMs) { processStartUtcMs_ = utcMs; }

    // Copies of the records, taken on the main queue (empty when it is not running).
    std::vector<BridgeEntry> bridgeEntries();
    std::vector<GroupEntry> groupEntries();
    // Housekeeping passes run so far.
    uint64_t housekeepingPasses() const { return housekeepingPasses_.load(); }
    // Returns once every task queued on the main queue before it has run.
    void flushMainQueue();
    // The same for "cmdLauncher", where on-demand reads of the source run.
    void flushCommandQueue();

    static constexpr uint64_t kMainTimerMs = 1000;
    static constexpr uint64_t kCommandTimeoutMs = 30000;
    static constexpr int32_t kDefaultCheckSecs = 60;
    static constexpr int32_t kExcessiveIoBelowSecs = 30;
    // The main queue's watchdog gives applying a document (the reconciliation,
    // then the engine calls of the housekeeping pass) this long, plus the
    // per-record allowance for each bridge and group, before a hang counts.
    static constexpr int64_t kApplyWatchdogBudgetMs = 30000;
    static constexpr int64_t kApplyWatchdogBudgetPerRecordMs = 2;

private:
    // Runs print on the main queue and waits for it (at once when already there).
    bool printOnMainQueue(const char *name, std::function<void()> print);
    // Engine callbacks: static, forwarding to the one live server.
    static void onEngineStartedCb(const char *extraJson);
    static void onEngineStoppedCb(const char *extraJson);
    static void onGroupCreatedCb(const char *id, const char *extra);
    static void onGroupCreateFailedCb(const char *id, const char *extra);
    static void onGroupDeletedCb(const char *id, const char *extra);
    static void onGroupConnectedCb(const char *id, const char *extra);
    static void onGroupConnectFailedCb(const char *id, const char *extra);
    static void onGroupDisconnectedCb(const char *id, const char *extra);
    static void onGroupJoinedCb(const char *id, const char *extra);
    static void onGroupJoinFailedCb(const char *id, const char *extra);
    static void onGroupLeftCb(const char *id, const char *extra);
    static void onBridgeCreatedCb(const char *id, const char *extra);
    static void onBridgeCreateFailedCb(const char *id, const char *extra);
    static void onBridgeDeletedCb(const char *id, const char *extra);
    static void onGroupStatsReportCb(const char *id, const char *statsJson, const char *extra);
    static void onGroupStatsReportFailedCb(const char *id, const char *extra);

    void onEngineStarted();
    void onEngineStopped();
    // Queues the event task; the task runs handler on the main queue.
    enum class EventKind : int32_t;
    void postEntityEvent(const char *taskName, EventKind kind, const char *id);
    void applyEntityEvent(EventKind kind, const std::string &id);

    static bool timerCallback(void *context);
    void housekeepingPass();

    // Main queue.
    bool processBridgingConfiguration(ConfigurationObjects::BridgingConfiguration &configuration,
                                      const NsmBindings &bindings);
    void checkOnBridges();
    void checkOnGroups();
    void doCleanup();
    BridgeEntry *findBridge(const std::string &id);
    GroupEntry *findGroup(const std::string &id);

    // Reads the configured source now; "cmdLauncher".
    void checkConfigurationSource();
    void queueReconciliation(const char *taskName, const char *failureText, const std::string &text,
                             const std::string &source);
    int64_t applyWatchdogBudgetMs(size_t records) const;
    void onCheckConfigurationSignalled();

    ConfigurationObjects::BridgingServerConfiguration configuration_;
    std::unique_ptr<IEngineApi> engine_;
    NsmMachineFactory nsmMachines_;
    std::optional<ConfigurationObjects::Zuvanpoint> zpOverride_;

    std::atomic<bool> running_{false};
    TaskExecutor mainQueue_;
    PeriodicTimer mainTimer_;
    TaskExecutor commandQueue_;
    std::unique_ptr<ExternalHealthCheckResponder> healthResponder_;
    std::unique_ptr<ContentWatcher> sourceWatcher_;
    std::atomic<bool> hasSourceWatcher_{false};
    Sys::ProcessMonitor processMonitor_;
    std::atomic<int32_t> nullSpeakerDeviceId_{-1};
    std::atomic<bool> engineRunning_{false};
    TavrixSemaphore engineStopped_;
    bool configurationDirty_ = false;
    std::map<std::string, std::unique_ptr<GroupEntry>> groups_;
    std::map<std::string, std::unique_ptr<BridgeEntry>> bridges_;
    Sys::SignalListener signalListener_;
    std::atomic<bool> checkPending_{false};
    std::atomic<bool> checkScheduled_{false};
    std::atomic<uint64_t> housekeepingPasses_{0};

    // ---- NSM gating (bridge_server_nsm.cc); main queue --------------------
    // One started NSM node.
    struct NsmNodeEntry {
        std::string nodeId;
        std::string domainId;
        std::unique_ptr<nsm::StateMachine> machine;
        int32_t priority = 0;
        std::set<std::string> registered;
    };
    // Ordered by node id, then resource id; the domain rides along.
    struct NsmResourceKey {
        std::string nodeId;
        std::string domainId;
        std::string resourceId;
        bool operator<(const NsmResourceKey &other) const {
            return nodeId != other.nodeId ? nodeId < other.nodeId : resourceId < other.resourceId;
        }
    };
    // startNsmElection and stopNsmElection run their work on the main queue
    // and wait for it.
    bool startNsmElection();
    void stopNsmElection();
    bool startNsmElectionNow();
    void stopNsmElectionNow();
    bool getNsmResourceState(const std::string &nodeId, const std::string &resourceId, bool &known, bool &active);
    void syncNsmResourceRegistrations(const std::string &nodeId, const std::set<std::string> &wanted);
    void checkNsmCooldowns(uint64_t nowMs);
    uint64_t nsmConnectGraceMs(const BridgeEntry *record);
    void checkNsmBridgeHealth();
    void rebuildNsmRegistrations(const ConfigurationObjects::BridgingConfiguration &document,
                                 const NsmBindings &bindings);
    // Whether a bridge of the document may run; updates the record's
    // ownership fields (record may be null).
    bool nsmBridgeGate(const ConfigurationObjects::Bridge &bridge, const NsmBinding &binding, BridgeEntry *record,
                       uint64_t nowMs);
    void onNsmStateChange(const std::string &nodeId, const std::string &resourceId, nsm::State from, nsm::State to);
    // The report's "nsm" and "resources" members.
    void fillNsmReport(nlohmann::json &report);
    std::map<std::string, NsmNodeEntry> nsmNodes_;
    std::set<NsmResourceKey> nsmDesired_;
    std::map<NsmResourceKey, uint64_t> nsmCooldowns_;

    // ---- status report members (status report owner); main queue ---------
    int64_t reportNowMs();
    // Steps shared by every report build: the statistics query, the queue
    // snapshot, the rates.
    TaskExecutor::Statistics prepareReport();
    // The group counters the report shows, read in place from the engine;
    // false when the engine could not be read that way.
    bool readGroupTrafficInPlace();
    // The report's text, its detail spliced in; stopped adds
    // "bridgeCoreRunning": false.
    std::string composeStatusReport(const TaskExecutor::Statistics &queueStats, bool stopped);
    void fillReport(nlohmann::json &report, const TaskExecutor::Statistics &queueStats,
                    ReportDetail *detail = nullptr);
    // The detail arrays as text into detail; false (nothing marked) when an
    // id or name cannot be written as JSON text.
    bool fillGroupDetailText(std::string &out, std::vector<uint64_t> &serials);
    bool fillBridgeDetailText(std::string &out, std::vector<uint64_t> &serials, bool withGroups);
    // Probes the health responder reported; written on its acceptor thread.
    std::atomic<uint64_t> healthCheckCount_{0};
    // The bridge server's own writer's detail buffers, reused. Main queue.
    ReportDetail reportDetail_;
    // readGroupTrafficInPlace's buffers, reused. Main queue.
    std::vector<GroupEntry *> trafficReadEntries_;
    std::vector<TavrixGroupTraffic> trafficRead_;
    StatusReportRates rates_;
    int64_t bridgeServerReportDueMs_ = 0;
    IMonotonicClock *reportClock_ = nullptr;
    uint64_t processStartUtcMs_;
};
