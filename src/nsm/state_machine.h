#pragma once

// One node of the resource election. Daemons that can run the same bridge
// register it here as a resource; the machines of all daemons of a domain
// exchange their claims on a multicast group and agree on one owner per
// resource: priority first, then a random token. A node that wants a resource
// announces GOING_ACTIVE, waits one transition period and becomes ACTIVE
// unless it heard a stronger claim meanwhile.
//
// Threads: "nsmTe" runs ticks, received messages and worker results; the
// timers "NsmSmTick", "NsmTx" (which sends from its own thread), "NsmWdPing"
// and one per periodic command; the transport's event thread (receive, up to
// the inbox it leaves messages in for "nsmTe"); the gate, health and location
// workers; a watchdog thread; and the owner's calls. The resource-table lock
// guards the table and the state-change callback, which runs under it and
// must not call back into the machine. No operator command and no
// going-active pause runs under that lock: a tick decides under it, runs the
// commands on "nsmTe" without it, and applies a step only when the resource
// is still registered in the same state.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/nsm_configuration.h"
#include "config/nsm_node.h"
#include "foundation/i_monotonic_clock.h"
#include "foundation/periodic_timer.h"
#include "foundation/reference_counted_object.h"
#include "foundation/task_executor.h"
#include "media/buffer_pool.h"
#include "net/i_packet_receiver.h"
#include "nsm/cot_envelope.h"
#include "nsm/election_rules.h"
#include "nsm/wire_message.h"

class ILogger;

namespace nsm {

class ElectionInbox;
class NsmMulticastUdp;

struct ResourceRecord {
    static constexpr int64_t kNoDeadline = INT64_MAX;

    std::string id;
    int32_t priority = 0;
    State state = State::NONE;
    uint32_t token = 0;
    std::string owner;
    int64_t deadlineNs = kNoDeadline;
    int32_t stunSecs = 0;
    int64_t unhealthySinceMs = 0;
    int64_t cooldownUntilMs = 0;
};

class StateMachine : public ReferenceCountedObject, public IPacketReceiver {
public:
    using StateChangeCallback = std::function<void(const std::string &id, State oldState, State newState)>;

    // clock: null for the system's monotonic clock.
    explicit StateMachine(IMonotonicClock *clock = nullptr);
    ~StateMachine() override;

    virtual bool configure(const ConfigurationObjects::NsmConfiguration *configuration);
    virtual bool start();
    virtual void stop();

    // statusUploadOverride may be null.
    void setup(const ConfigurationObjects::NsmNode &node, ILogger *logger, const std::string &defaultInterfaceName,
               const std::string &defaultNodeName,
               const ConfigurationObjects::StatusUploadConfiguration *statusUploadOverride);
    virtual void setStateChangeCallback(StateChangeCallback callback);
    virtual bool validateMtu();

    // Virtual, with configure, start and stop, so that the daemon's gating
    // can be tested against a scripted election.
    virtual bool registerResource(const std::string &id, int32_t priority);
    virtual bool unregisterResource(const std::string &id);
    virtual bool getResourceState(const std::string &id, State &out);
    virtual bool getResourceOwner(const std::string &id, std::string &out);
    // The node's status report (this node, its traffic and its view of every
    // registered resource), built under the resource-table lock. Always true.
    virtual bool buildStatusReport(nlohmann::json &out);
    // Queues one report write on "nsmTe". A write that cannot be queued is
    // dropped with a warning, never run here: callers may hold the
    // resource-table lock, which the write takes again.
    void submitStatusReportWrite();
    // An immediate report write after a state or owner change, at most one
    // per minIntervalSecs; later requests within the gap fold into one
    // delayed write. Any thread, also under the resource-table lock.
    void requestStatusReportUpdate(const char *reason);

    // Messages, built under the resource-table lock (taken here).
    std::string buildStateMessage();
    std::string buildDepartureMessage(const std::vector<std::string> *ids);
    std::string buildMtuProbeMessage(const std::string &nodeId, const std::vector<std::string> &ids, uint8_t state,
                                     uint32_t token);
    // The datagram for a message: the event line with useCot, else the message.
    std::string wrapInCotEvent(const std::string &message) { return wrapInCotEventImpl(message, false); }
    std::string healthStatusText() { return healthStatusTextImpl(false); }
    // False when the node has no valid location.
    bool getLocation(LocationFix &out);

    // One election tick, as the tick timer runs it (on the caller's thread),
    // with every received message waiting in the inbox; and ones that apply
    // decoded messages after those, one by one, as they are given.
    void runTick();
    void runTickWithMessage(const nlohmann::json &message);
    void runTickWithMessages(const std::vector<nlohmann::json> &messages);
    // Received messages waiting for the election's worker (see
    // ElectionInbox), and those refused since start because it was full.
    size_t waitingMessageSenders() const;
    size_t waitingMessageBytes() const;
    uint64_t droppedRx() const;
    // One state transmission, as the TX timer runs it.
    void sendState();

    bool isParticipating() const { return participating_.load(); }
    bool isRunning() const { return running_.load(); }
    uint64_t bytesTx() const { return bytesTx_.load(); }
    uint64_t bytesRx() const { return bytesRx_.load(); }
    uint64_t errorsRx() const { return errorsRx_.load(); }
    // Election datagrams the socket refused (every copy counts).
    uint64_t errorsTx() const { return errorsTx_.load(); }
    // One run of a periodic command, as its timer runs it.
    void runPeriodicCommand(size_t index);
    // One run of the location poll command, as its worker runs it: false
    // when its output gives no valid position.
    bool runCotLocationPoll(LocationFix &fix);
    // One pass of the active health check over every ACTIVE resource, as the
    // health worker runs it, with the results applied on the caller's thread.
    void runActiveHealthPass();
    // Test hook: the next state transmission first waits this long.
    void holdTxTimerForTest(int64_t ms) { txHoldMs_.store(ms); }

    // IPacketReceiver
    void onPacketReceiverConnected(uint64_t context) override;
    void onPacketReceiverConnectFailed(uint64_t context, const char *reason) override;
    void onPacketReceiverDisconnected(uint64_t context) override;
    void onPacketReceived(uint64_t context, ReferencedBuffer *buffer) override;
    ReferencedBuffer *onPacketReceiverAllocateReferencedBuffer(uint64_t context, const unsigned char *bytes,
                                                             size_t length) override;

private:
    using Table = std::map<std::string, ResourceRecord, std::less<>>;

    // A command to run once the lock is released.
    struct PendingHook {
        const std::string *command;  // one of the script settings
        std::string id;              // empty: run without an argument
    };
    // A decided step whose command and pause run without the lock.
    struct PendingStep {
        std::string id;
        State from;
    };
    // One entry of a received state message, pointing into the message.
    struct IndexedEntry {
        std::string_view id;
        size_t position;  // in the message: the first entry of an id wins
        int32_t state;
        int32_t token;
    };
    struct PeriodicContext {
        StateMachine *machine;
        size_t index;
    };

    // Tick parts (tick.cc).
    // The messages waiting in the inbox, then these, are applied in order
    // before the one scheduling pass.
    void tick(const nlohmann::json *messages, size_t count);
    // Runs on "nsmTe": one tick, which takes what waits in the inbox.
    void drainInbox();
    void applyMessageLocked(const nlohmann::json &message, int64_t nowNs);
    void scheduleLocked(int64_t nowNs);
    void runPendingSteps(int64_t tickNowNs);
    void finishChanges();
    void changeStateLocked(ResourceRecord &record, State newState, uint32_t token, bool quiet);
    void yieldLocked(ResourceRecord &record, const std::string &sender);
    void setOwnerLocked(ResourceRecord &record, const std::string &owner);
    uint32_t ownPriority(const ResourceRecord &record) const;
    uint32_t drawToken(const ResourceRecord &record, const TokenRange &range) const;
    TokenRange selectTokenRange(const std::string &id);
    bool mayGoActive(const std::string &id);
    int64_t transitionNs() const;
    int32_t txPeriodSecsLocked() const;

    // Wire (wire.cc).
    std::string buildStateMessageLocked();
    std::string buildDepartureMessageLocked(const std::vector<std::string> *ids);
    std::string wrapInCotEventImpl(const std::string &message, bool resourceLockHeld);
    std::string healthStatusTextImpl(bool resourceLockHeld);
    void sendDeparture(const std::string &message);
    void sendDepartureFor(const std::vector<std::string> *ids);
    std::string impairmentKey() const;
    bool impairmentDrops(bool transmit) const;

    // Participation and timers (state_machine.cc).
    bool joinElectionWire();
    void setElectionWireParticipation(bool participate);
    void requestTxTimerScheduleUpdate();
    // False when the announcement timer should run and its thread cannot
    // be had; the period is then left unset and every tick tries again
    // (txTimerRetrying_), so that a node that lost its timer at a period
    // change is heard again before its watchdog ends the process.
    bool updateTxTimer();
    int64_t txWatchdogLimitMs() const;
    void watchdogThreadMain();
    void post(const char *name, std::function<void()> task);
    std::shared_ptr<NsmMulticastUdp> transport();
    static bool tickTimerCallback(void *self);
    static bool txTimerCallback(void *self);
    static bool pingTimerCallback(void *self);

    // Status report (report.cc).
    void writeStatusReportFile();
    void startStatusReporting();
    void stopStatusReporting();
    static bool statusTimerCallback(void *self);

    // Commands (commands.cc).
    std::string runHook(const std::string &command, const std::string &id);
    std::string runCommandHook(const std::string &command);
    void runPendingHooks(std::vector<PendingHook> &hooks);
    bool runElectionGateCheck(bool &participate);
    void electionGateThreadMain();
    bool runActiveHealthCheck(const std::string &id, bool &healthy);
    void activeHealthCheckThreadMain();
    using HealthResults = std::vector<std::pair<std::string, std::pair<bool, bool>>>;  // id, (determinate, healthy)
    HealthResults collectActiveHealthResults();
    void applyActiveHealthResults(const HealthResults &results);
    void releaseResourceForHealthLocked(ResourceRecord &record, std::vector<std::string> &departures);
    void cotLocationPollThreadMain();
    void applyLocationPollResult(bool success, const LocationFix &fix);
    void applyStaticLocation();
    // False when a periodic command's timer cannot get its thread.
    bool startPeriodics();
    void stopPeriodics();
    static bool periodicTimerCallback(void *context);
    bool sleepWorker(std::atomic<bool> &stopFlag, int32_t seconds);
    // False, logged, when a worker thread cannot be had.
    bool startWorkers();
    void stopWorkers();

    IMonotonicClock *clock_;
    ILogger *logger_ = nullptr;

    // Settings, copied by setup and configure before start.
    ConfigurationObjects::NsmConfiguration config_;
    ConfigurationObjects::NsmNode node_;
    std::string interfaceName_;
    std::string interfaceAddress_;
    std::string nodeName_;
    int32_t fixedToken_ = -1;

    std::mutex resourceMutex_;
    Table table_;
    StateChangeCallback stateChangeCallback_;

    // Tick scratch, reused so that a quiet tick allocates nothing; guarded by tickMutex_.
    std::mutex tickMutex_;
    std::vector<IndexedEntry> index_;
    std::vector<PendingStep> steps_;
    std::vector<PendingHook> hooks_;
    bool txUpdateWanted_ = false;

    std::atomic<bool> running_{false};
    std::atomic<bool> participating_{false};
    std::mutex transportMutex_;
    std::shared_ptr<NsmMulticastUdp> transport_;
    TaskExecutor executor_;
    BufferPool bufferPool_;
    std::atomic<bool> tickQueued_{false};
    // Received messages wait here, not as one task each: the worker may
    // pause between ticks, and a flood must not grow the queue.
    std::unique_ptr<ElectionInbox> inbox_;
    std::atomic<bool> inboxDrainQueued_{false};
    std::vector<nlohmann::json> drained_;  // guarded by tickMutex_

    std::atomic<uint64_t> bytesTx_{0};
    std::atomic<uint64_t> bytesRx_{0};
    std::atomic<uint64_t> errorsRx_{0};
    std::atomic<uint64_t> errorsTx_{0};
    // Watchdog stamps: real time, whatever clock drives the election.
    std::atomic<int64_t> lastPingMs_{0};
    std::atomic<int64_t> lastRxOrPingMs_{0};
    std::atomic<int64_t> lastTxMs_{0};
    std::atomic<int64_t> txHoldMs_{0};
    std::atomic<int32_t> announceIntervalSecs_{1};
    int32_t txPeriodMs_ = 0;  // guarded by txTimerMutex_
    std::mutex txTimerMutex_;
    // The announcement timer should run and got no thread: each tick asks
    // updateTxTimer again until it runs.
    std::atomic<bool> txTimerRetrying_{false};

    PeriodicTimer tickTimer_;
    PeriodicTimer txTimer_;
    PeriodicTimer pingTimer_;
    std::thread watchdogThread_;
    std::mutex watchdogMutex_;
    std::condition_variable watchdogWake_;
    bool watchdogStop_ = false;

    std::thread gateThread_;
    std::thread healthThread_;
    std::thread locationThread_;
    std::atomic<bool> gateStop_{false};
    std::atomic<bool> healthStop_{false};
    std::atomic<bool> locationStop_{false};

    std::mutex externalRangeMutex_;
    std::string externalTokenRange_;
    std::mutex locationMutex_;
    bool hasFix_ = false;
    LocationFix fix_;

    // Status report: start times (set by start) and the write timing, which
    // statusMutex_ guards (taken after resourceMutex_ when both are held).
    int64_t startedUtcMs_ = 0;
    int64_t startedSteadyMs_ = 0;
    std::mutex statusMutex_;
    int64_t lastStatusWriteMs_ = 0;
    bool statusWritePending_ = false;
    PeriodicTimer statusTimer_;

    std::vector<std::unique_ptr<PeriodicTimer>> periodicTimers_;
    std::vector<PeriodicContext> periodicContexts_;
};

}  // namespace nsm
