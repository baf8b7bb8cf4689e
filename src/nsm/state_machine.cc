/*
 * Runs this node's part in the election: it owns the table of resources, the multicast link, the
 * timers that drive ticks and announcements, and a watchdog that ends the process when those
 * timers stall. Datagrams arrive on the link's thread, are parsed and put in the inbox, and are
 * worked off by runTick on the executor, which the tick timer also triggers. resourceMutex_ guards
 * the table, transportMutex_ the link pointer and txTimerMutex_ the announcement timer;
 * txTimerMutex_ is taken before resourceMutex_. setup and configure come before start, which reads
 * what they store.
 */
#include "nsm/state_machine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "config/json_text_reader.h"
#include "foundation/network_utils.h"
#include "foundation/system_monotonic_clock.h"
#include "foundation/tagged_log.h"
#include "foundation/utils_time.h"
#include "media/referenced_buffer.h"
#include "nsm/election_inbox.h"
#include "nsm/nsm_multicast_udp.h"
#include "nsm/packet_dump.h"
#include "platform/platform.h"
#include "platform/thread_start.h"

namespace nsm {

namespace {

inline constexpr char kNsmTag[] = "nsm";
using NsmLog = TaggedLog<kNsmTag>;

constexpr int32_t kRejoinSecs = 10;
// The inbox sizes its bounds from the largest datagram the socket reads.
static_assert(ElectionInbox::kMaxDatagramBytes == NsmMulticastUdp::kReceiveBufferBytes);
// The ping timer fires every 1000 ms, so this allows for several late pings before the watchdog
// acts.
constexpr int64_t kPingStallMs = 5000;

}  // namespace

// A null clock selects the system's monotonic one. A clock passed in is kept as a plain pointer
// and has to outlive the machine.
StateMachine::StateMachine(IMonotonicClock *clock)
    : clock_(clock != nullptr ? clock : &SystemMonotonicClock::instance()), inbox_(std::make_unique<ElectionInbox>()) {
    executor_.setName("nsmTe");
    index_.reserve(kWireMaxEntries);
}

StateMachine::~StateMachine() { stop(); }

void StateMachine::setup(const ConfigurationObjects::NsmNode &node, ILogger *logger,
                         const std::string &defaultInterfaceName, const std::string &defaultNodeName,
                         const ConfigurationObjects::StatusUploadConfiguration *statusUploadOverride) {
    node_ = node;
    // Applied after the whole node was copied, so the override replaces the node's own status
    // upload settings.
    if (statusUploadOverride != nullptr) node_.statusUpload = *statusUploadOverride;
    logger_ = logger;
    interfaceName_ = node.multicastInterfaceName.empty() ? defaultInterfaceName : node.multicastInterfaceName;
    // Cleared first, so that an address from an earlier setup does not remain when no interface is
    // named. The lookup asks for IPv4 only.
    interfaceAddress_.clear();
    if (!interfaceName_.empty()) Utils::getNetworkInterfaceAddress(interfaceName_.c_str(), AF_INET, interfaceAddress_);
    nodeName_ = node.id.empty() ? defaultNodeName : node.id;
    fixedToken_ = node.fixedToken;
    applyStaticLocation();
}

void StateMachine::setStateChangeCallback(StateChangeCallback callback) {
    std::lock_guard<std::mutex> lock(resourceMutex_);
    stateChangeCallback_ = std::move(callback);
}

bool StateMachine::configure(const ConfigurationObjects::NsmConfiguration *configuration) {
    if (configuration == nullptr) return false;
    config_ = *configuration;
    announceIntervalSecs_.store(std::max(config_.intervalSecs, 1));
    // Taken once, so all configured resources share the same deadline.
    int64_t deadline = clock_->nowNs() + transitionNs();
    std::lock_guard<std::mutex> lock(resourceMutex_);
    for (const ConfigurationObjects::NsmNodeResource &resource : config_.resources) {
        if (resource.id.empty()) continue;
        ResourceRecord record;
        record.id = resource.id;
        record.priority = std::max(resource.priority, 0);
        record.deadlineNs = deadline;
        // Assignment replaces a record that is already there, with its state, and of two entries
        // with the same id the later wins. registerResource, in contrast, leaves an existing
        // record alone.
        table_[resource.id] = std::move(record);
    }
    return true;
}

bool StateMachine::registerResource(const std::string &id, int32_t priority) {
    if (id.empty()) return false;
    {
        std::lock_guard<std::mutex> lock(resourceMutex_);
        // Registering a known id succeeds but does not change its priority.
        if (table_.find(id) != table_.end()) return true;
        ResourceRecord record;
        record.id = id;
        record.priority = std::max(priority, 0);
        record.deadlineNs = clock_->nowNs() + transitionNs();
        if (record.priority > 255 && fixedToken_ < 0) {
            NsmLog::warning("resource \"%s\" priority %d is above 255; its claims carry 255", id.c_str(),
                            record.priority);
        }
        table_.emplace(id, std::move(record));
        NsmLog::info("registered resource \"%s\" for election", id.c_str());
    }
    // Called after resourceMutex_ is released: the task may run right here when the executor
    // refuses it, and updateTxTimer takes that mutex.
    requestTxTimerScheduleUpdate();
    return true;
}

bool StateMachine::unregisterResource(const std::string &id) {
    if (id.empty()) return false;
    std::string departure;
    State old = State::NONE;
    StateChangeCallback callback;
    {
        std::lock_guard<std::mutex> lock(resourceMutex_);
        auto found = table_.find(id);
        if (found == table_.end()) return true;
        old = found->second.state;
        if (running_.load() && transport() && (old == State::GOING_ACTIVE || old == State::ACTIVE)) {
            // Built while the record is still in the table, but sent after the lock is released.
            // In any other state there is no claim to give up, and the string stays empty.
            std::vector<std::string> ids{id};
            departure = buildDepartureMessageLocked(&ids);
        }
        table_.erase(found);
        callback = stateChangeCallback_;
    }
    sendDeparture(departure);
    // Called on a copy and without resourceMutex_, so the callback may ask this object about
    // resources. An unknown id returned earlier and reports no change.
    if (callback) callback(id, old, State::NONE);
    NsmLog::info("unregistered resource \"%s\" from election", id.c_str());
    requestTxTimerScheduleUpdate();
    return true;
}

bool StateMachine::getResourceState(const std::string &id, State &out) {
    std::lock_guard<std::mutex> lock(resourceMutex_);
    auto found = table_.find(id);
    if (found == table_.end()) return false;
    // With a gate configured and the node off the wire, NONE is reported whatever the record
    // holds.
    bool offWire = node_.electionGate.enabled && !participating_.load();
    out = offWire ? State::NONE : found->second.state;
    return true;
}

bool StateMachine::getResourceOwner(const std::string &id, std::string &out) {
    std::lock_guard<std::mutex> lock(resourceMutex_);
    auto found = table_.find(id);
    if (found == table_.end()) return false;
    // For an ACTIVE resource the owner is this node's own id; in the other states it is the owner
    // stored in the record. An unknown id leaves out untouched.
    out = found->second.state == State::ACTIVE ? config_.id : found->second.owner;
    return true;
}

std::shared_ptr<NsmMulticastUdp> StateMachine::transport() {
    std::lock_guard<std::mutex> lock(transportMutex_);
    // The copy keeps the link object alive for the caller, even if stop or a leave swaps
    // transport_ out meanwhile.
    return transport_;
}

void StateMachine::post(const char *name, std::function<void()> task) {
    // A task the executor refuses runs at once on the caller's thread, so callers must not hold a
    // mutex the task takes. It is passed as an lvalue and therefore still intact for that second
    // use.
    if (!executor_.submit(name, task)) task();
}

bool StateMachine::start() {
    if (running_.load()) return true;
    // Set first, because stop returns at once when it is false, and the error paths below rely on
    // stop to undo a partial start.
    running_.store(true);
    int64_t now = Utils::steadyNowMs();
    bytesTx_.store(0);
    bytesRx_.store(0);
    errorsRx_.store(0);
    errorsTx_.store(0);
    inbox_->resetDropped();
    // The watchdog measures from these times, so they are set before its thread starts; old values
    // from an earlier run would look like a stall.
    lastPingMs_.store(now);
    lastRxOrPingMs_.store(now);
    lastTxMs_.store(now);
    {
        std::lock_guard<std::mutex> lock(watchdogMutex_);
        watchdogStop_ = false;
    }
    // The election is bulk work: every thread of it runs in the normal class.
    std::string why = "see above";
    // Short-circuiting fixes the order: watchdog, ping timer, executor. Only startThread is given
    // why, so a failure of the other two is logged with the text why starts with.
    if (!startThread(watchdogThread_, ThreadClass::normal, "NsmWatchdog", [this] { watchdogThreadMain(); }, &why) ||
        !pingTimer_.start("NsmWdPing", &StateMachine::pingTimerCallback, this, 1000) ||
        !executor_.start(ThreadClass::normal)) {
        NsmLog::error("cannot start the election's threads (%s)", why.c_str());
        stop();
        return false;
    }

    const ConfigurationObjects::NsmNodeElectionGateSettings &gate = node_.electionGate;
    if (gate.enabled) {
        if (gate.runCmd.empty()) {
            NsmLog::error("election gate enabled but runCmd is empty");
            stop();
            return false;
        }
        // A gated node starts off the wire, with no link; setElectionWireParticipation(true) joins
        // later. Without a gate the link is opened right away and a failure ends start.
        participating_.store(false);
    } else if (!joinElectionWire()) {
        NsmLog::error("failed to start libevent multicast UDP for nsm");
        stop();
        return false;
    } else {
        participating_.store(true);
    }
    if (node_.cot.useCot) {
        if (node_.cot.announceWhenIdle) {
            NsmLog::info("CoT announceWhenIdle enabled (active interval %d secs, idle interval %d secs)",
                         std::max(config_.intervalSecs, 1),
                         node_.cot.idleIntervalSecs > 0 ? node_.cot.idleIntervalSecs : 30);
        }
        // A feature that is enabled without a command refuses the whole start, as with the gate
        // above and the health check below. An ungated node has joined the wire by now, and stop
        // takes it off again.
        if (node_.cot.locationPoll.enabled && node_.cot.locationPoll.runCmd.empty()) {
            NsmLog::error("CoT locationPoll enabled but runCmd is empty");
            stop();
            return false;
        }
    }
    if (node_.activeHealthCheck.enabled && node_.activeHealthCheck.runCmd.empty()) {
        NsmLog::error("active health check enabled but runCmd is empty");
        stop();
        return false;
    }
    // The tick period is internalMultiplier seconds and at least one: a multiplier of 2 gives 2000
    // ms, 0 gives 1000 ms.
    if (!startWorkers() || !tickTimer_.start("NsmSmTick", &StateMachine::tickTimerCallback, this,
                                             static_cast<uint64_t>(std::max(config_.internalMultiplier, 1)) * 1000)) {
        NsmLog::error("cannot start the election's threads");
        stop();
        return false;
    }
    // A node that never announces, or whose periodic commands never run,
    // is no running node.
    if (!startPeriodics() || !updateTxTimer()) {
        NsmLog::error("cannot start the election's threads");
        stop();
        return false;
    }
    startStatusReporting();
    return true;
}

void StateMachine::stop() {
    if (!running_.load()) return;
    stopWorkers();
    participating_.store(false);
    // Has to be false before the ping timer stops. The watchdog skips its checks then; otherwise
    // the missing pings would look like a stall and end the process.
    running_.store(false);
    stopStatusReporting();
    pingTimer_.stop();
    {
        // Changed under the mutex the watchdog waits with, so the wake-up cannot slip in between
        // its test and its sleep.
        std::lock_guard<std::mutex> lock(watchdogMutex_);
        watchdogStop_ = true;
    }
    watchdogWake_.notify_all();
    if (watchdogThread_.joinable()) watchdogThread_.join();
    stopPeriodics();
    tickTimer_.stop();
    {
        std::lock_guard<std::mutex> lock(txTimerMutex_);
        txTimer_.stop();
        txPeriodMs_ = 0;
        txTimerRetrying_.store(false);
    }
    // Comes before the link is taken out and stopped below, since a stopped link refuses to send.
    sendDepartureFor(nullptr);
    {
        std::lock_guard<std::mutex> lock(resourceMutex_);
        for (auto &item : table_) {
            // Records in state NONE, left so by a closed gate, become IDLE here as well.
            if (item.second.state != State::IDLE) changeStateLocked(item.second, State::IDLE, 0, true);
        }
    }
    // Runs even when no record changed state, and without the resource lock, which a slow command
    // would otherwise hold.
    if (!node_.scripts.onIdle.empty()) runCommandHook(node_.scripts.onIdle);
    std::shared_ptr<NsmMulticastUdp> link;
    {
        std::lock_guard<std::mutex> lock(transportMutex_);
        // The pointer is taken out under the lock but stopped outside it: the link's stop joins
        // its event thread, and transport() must not wait for that.
        link.swap(transport_);
    }
    if (link) link->stop();
    // The link is down by now, so its thread submits nothing more and adds nothing to the inbox
    // that is cleared next.
    executor_.stop();
    inbox_->clear();
    inboxDrainQueued_.store(false);
}

bool StateMachine::joinElectionWire() {
    // A link that is already open counts as success, and no state is reset.
    if (transport()) return true;
    auto link = std::make_shared<NsmMulticastUdp>();
    const ConfigurationObjects::NsmNetworking &net = config_.networking;
    if (!link->start(interfaceName_, net.address, net.port, net.ttl, static_cast<int32_t>(net.priority), kRejoinSecs,
                     this, 0)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(transportMutex_);
        // Published only once it has started, so transport() never hands out a link whose start
        // failed.
        transport_ = link;
    }
    {
        // Joining begins the election afresh: states held before, including the NONE set when the
        // wire was left, return to IDLE.
        std::lock_guard<std::mutex> lock(resourceMutex_);
        for (auto &item : table_) {
            if (item.second.state != State::IDLE) changeStateLocked(item.second, State::IDLE, 0, true);
        }
    }
    if (!node_.scripts.onIdle.empty()) runCommandHook(node_.scripts.onIdle);
    // The result is not used here: start calls updateTxTimer again and checks it. With a gate,
    // participating_ is still false at this point, so no timer is started yet.
    updateTxTimer();
    return true;
}

void StateMachine::setElectionWireParticipation(bool participate) {
    if (participate == participating_.load()) return;
    if (participate) {
        if (!joinElectionWire()) {
            NsmLog::error("election gate: failed to join election multicast");
            // participating_ stays false, so the next request to participate is not taken for a
            // repeat and tries again.
            return;
        }
        participating_.store(true);
        int64_t now = Utils::steadyNowMs();
        lastTxMs_.store(now);
        lastRxOrPingMs_.store(now);
        NsmLog::info("election gate: participating on election wire");
        // The call inside joinElectionWire still saw participating_ false and left the timer
        // stopped; this one starts it.
        updateTxTimer();
        return;
    }
    NsmLog::info("election gate: leaving election wire");
    // Goes out first, while the link is open and before the loop below wipes the claims.
    sendDepartureFor(nullptr);
    {
        std::lock_guard<std::mutex> lock(resourceMutex_);
        for (auto &item : table_) {
            ResourceRecord &record = item.second;
            // A record already at NONE is skipped, so the callback hears of real changes only.
            if (record.state == State::NONE) continue;
            State old = record.state;
            record.token = 0;
            record.owner.clear();
            record.deadlineNs = ResourceRecord::kNoDeadline;
            record.stunSecs = 0;
            record.state = State::NONE;
            // Called with resourceMutex_ held, so a callback must not call getResourceState,
            // getResourceOwner or anything else that takes this mutex.
            if (stateChangeCallback_) stateChangeCallback_(record.id, old, State::NONE);
        }
    }
    {
        std::lock_guard<std::mutex> lock(txTimerMutex_);
        txTimer_.stop();
        // A real period is at least 1000 ms, so 0 makes the next updateTxTimer see a change and
        // start the timer.
        txPeriodMs_ = 0;
        txTimerRetrying_.store(false);
    }
    std::shared_ptr<NsmMulticastUdp> link;
    {
        std::lock_guard<std::mutex> lock(transportMutex_);
        link.swap(transport_);
    }
    if (link) link->stop();
    participating_.store(false);
    lastTxMs_.store(Utils::steadyNowMs());
}

// The caller holds resourceMutex_, because the table is searched. With announceWhenIdle,
// intervalSecs 1 and idleIntervalSecs 0, the period is 30 while nothing is GOING_ACTIVE or ACTIVE
// and 1 as soon as one resource is. Without announceWhenIdle the table plays no part.
int32_t StateMachine::txPeriodSecsLocked() const {
    if (node_.cot.useCot && node_.cot.announceWhenIdle) {
        bool claiming = std::any_of(table_.begin(), table_.end(), [](const auto &item) {
            return item.second.state == State::GOING_ACTIVE || item.second.state == State::ACTIVE;
        });
        if (!claiming) return node_.cot.idleIntervalSecs > 0 ? node_.cot.idleIntervalSecs : 30;
    }
    return config_.intervalSecs > 0 ? config_.intervalSecs : 1;
}

void StateMachine::requestTxTimerScheduleUpdate() {
    // Only in this mode does the period depend on the table; otherwise a new or removed resource
    // changes nothing about it.
    if (!running_.load() || !node_.cot.useCot || !node_.cot.announceWhenIdle) return;
    post("requestTxTimerScheduleUpdate", [this] { updateTxTimer(); });
}

// Brings the announcement timer in line with the current period and participation. False means
// only that the timer could not be started; a stopped machine or a node off the wire needs none
// and gives true. It takes resourceMutex_ itself, so no caller may hold it.
bool StateMachine::updateTxTimer() {
    if (!running_.load()) return true;
    std::lock_guard<std::mutex> timerLock(txTimerMutex_);
    if (!node_.electionGate.enabled || participating_.load()) {
        int32_t periodMs = 0;
        {
            std::lock_guard<std::mutex> lock(resourceMutex_);
            // For example, internalMultiplier 2 and a period of 3 seconds give 2 * 3 * 1000 = 6000
            // ms.
            periodMs = std::max(config_.internalMultiplier, 1) * txPeriodSecsLocked() * 1000;
        }
        // An unchanged period leaves the running timer alone, so repeated calls do not keep
        // pushing the next announcement back.
        if (periodMs == txPeriodMs_) return true;
        txTimer_.stop();
        const bool started =
            txTimer_.start("NsmTx", &StateMachine::txTimerCallback, this, static_cast<uint64_t>(periodMs));
        // After a failed start the stored 0 differs from any wanted period, so the next call does
        // not return early but tries again.
        txPeriodMs_ = started ? periodMs : 0;
        if (!started) {
            // Each tick meets it while threads are short: one line a window.
            NsmLog::errorRepeated("cannot start the election's announcement timer; the next tick tries again");
            txTimerRetrying_.store(true);
        } else if (txTimerRetrying_.exchange(false)) {
            NsmLog::info("the election's announcement timer runs again");
        }
        return started;
    }
    txTimerRetrying_.store(false);
    if (txPeriodMs_ != 0) {
        txTimer_.stop();
        txPeriodMs_ = 0;
    }
    return true;
}

bool StateMachine::tickTimerCallback(void *self) {
    auto *machine = static_cast<StateMachine *>(self);
    if (!machine->running_.load()) return true;
    // One tick waiting is enough: a slow command must not pile them up.
    if (machine->tickQueued_.exchange(true)) return true;
    machine->post("_smTickTimerCallback", [machine] {
        // Cleared before the tick runs, so a timer firing during a long tick can queue one more.
        machine->tickQueued_.store(false);
        machine->runTick();
    });
    return true;
}

bool StateMachine::txTimerCallback(void *self) {
    // Called straight from the timer and not posted, so announcements do not queue behind the
    // executor's tasks.
    static_cast<StateMachine *>(self)->sendState();
    return true;
}

bool StateMachine::pingTimerCallback(void *self) {
    auto *machine = static_cast<StateMachine *>(self);
    if (machine->running_.load()) {
        int64_t now = Utils::steadyNowMs();
        // Both times are refreshed, so a quiet network with no datagrams is not taken for a stall
        // as long as this timer fires.
        machine->lastPingMs_.store(now);
        machine->lastRxOrPingMs_.store(now);
    }
    return true;
}

// Two announcement periods, at least 5 seconds. The longer of the active and idle periods counts,
// so changing between them does not trip the watchdog: intervalSecs 1 with idle 30 and multiplier
// 1 gives 60000 ms, intervalSecs 1 alone gives 5000 ms.
int64_t StateMachine::txWatchdogLimitMs() const {
    int64_t c = std::max(config_.intervalSecs, 1);
    if (node_.cot.useCot && node_.cot.announceWhenIdle) {
        c = std::max<int64_t>(c, node_.cot.idleIntervalSecs > 0 ? node_.cot.idleIntervalSecs : 30);
    }
    c *= std::max(config_.internalMultiplier, 1);
    return std::max<int64_t>(2 * c, 5) * 1000;
}

void StateMachine::watchdogThreadMain() {
    std::unique_lock<std::mutex> lock(watchdogMutex_);
    for (;;) {
        // Sleeps with the mutex released and wakes every 500 ms for a check, or at once when stop
        // sets the flag.
        if (watchdogWake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return watchdogStop_; })) return;
        if (!running_.load()) continue;
        int64_t now = Utils::steadyNowMs();
        bool stalled = now - lastPingMs_.load() > kPingStallMs;
        // Off the wire nothing is announced or received, so only the ping timer is judged.
        bool offWire = node_.electionGate.enabled && !participating_.load();
        if (!offWire) {
            stalled = stalled || now - lastRxOrPingMs_.load() > kPingStallMs || now - lastTxMs_.load() > txWatchdogLimitMs();
        }
        if (stalled) {
            NsmLog::fatal("election timers stalled; ending the process");
            platformExitProcess(1);
            return;
        }
    }
}

void StateMachine::onPacketReceiverConnected(uint64_t) {
    // Only logs: nothing here waits for the connection notice, so a refused submit needs no more
    // than another log line.
    if (!executor_.submit("onPacketReceiverConnected", [this] { NsmLog::debug("{%p} packet receiver is connected", this); })) {
        NsmLog::warning("{%p} packet receiver connected (executor queue failed, setting connected synchronously)", this);
    }
}

void StateMachine::onPacketReceiverConnectFailed(uint64_t, const char *) {
    executor_.submit("onPacketReceiverConnectFailed",
                     [this] { NsmLog::warning("{%p} packet receiver connection failed", this); });
}

void StateMachine::onPacketReceiverDisconnected(uint64_t) {
    executor_.submit("onPacketReceiverDisconnected", [this] { NsmLog::debug("{%p} packet receiver disconnected", this); });
}

ReferencedBuffer *StateMachine::onPacketReceiverAllocateReferencedBuffer(uint64_t, const unsigned char *bytes,
                                                                       size_t length) {
    // The buffer comes from the pool, and onPacketReceived has to release it.
    return bufferPool_.acquire(bytes, length);
}

// Runs on the link's event thread, so it only parses, filters and queues; the election itself is
// worked on the executor. Each path that gets a buffer releases it exactly once.
void StateMachine::onPacketReceived(uint64_t, ReferencedBuffer *buffer) {
    if (buffer == nullptr) return;
    if (node_.electionGate.enabled && !participating_.load()) {
        buffer->release();
        return;
    }
    if (buffer->length() == 0) {
        buffer->release();
        NsmLog::warningRepeated("{%p} no data in inbound packet", static_cast<void *>(this));
        return;
    }
    lastRxOrPingMs_.store(Utils::steadyNowMs());
    bytesRx_.fetch_add(buffer->length());
    const uint8_t *bytes = buffer->data();
    size_t length = static_cast<size_t>(buffer->length());
    if (showPacketsEnabled()) {
        std::string json = unwrapCotEvent(bytes, length);
        dumpPacket("RX", "multicast", bytes, length, json.empty() ? nullptr : &json);
    }
    nlohmann::json message;
    // When this returns true, message stays null and nothing is offered to the inbox; the bytes
    // were counted as received all the same.
    if (!impairmentDrops(false)) {
        std::string text = unwrapCotEvent(bytes, length);
        nlohmann::json parsed;
        if (!ConfigurationObjects::parseJsonText(text.data(), text.size(), parsed)) {
            // Only text that is not JSON counts as an error. Valid JSON without both "i" and "r"
            // is ignored without being counted.
            errorsRx_.fetch_add(1);
        } else if (parsed.is_object() && parsed.contains("i") && parsed.contains("r")) {
            message = std::move(parsed);
        }
    }
    // The bytes are copied out: no pooled buffer waits for the worker.
    buffer->release();
    // This node's own messages and those without a sender's id change
    // nothing: they take no room.
    auto sender = message.is_object() ? message.find("i") : message.end();
    if (sender != message.end() && sender->is_string() && sender->get_ref<const std::string &>() != config_.id) {
        auto kind = message.find("m");
        // An "m" of 1 marks a departure; a missing or non-integer "m" makes it an ordinary
        // message.
        const bool departure = kind != message.end() && kind->is_number_integer() && kind->get<int64_t>() == 1;
        // The inbox counts the datagram as it arrived: its decoded form may
        // print several times as long.
        if (inbox_->offer(std::move(message), departure, length) == ElectionInbox::Offer::kDropped) {
            NsmLog::warningRepeated("election datagram dropped: messages of %zu senders (%zu bytes) already wait for "
                                    "the election",
                                    inbox_->waitingSenders(), inbox_->waitingBytes());
        }
    }
    // One drain waiting is enough: it takes whatever has arrived by then.
    if (inboxDrainQueued_.exchange(true)) return;
    // A refused drain is not run on this thread, unlike in post. The flag is reset so the next
    // datagram can queue one, and the message waits in the inbox until then or until the next
    // tick.
    if (!executor_.submit("onPacketReceived", [this] { drainInbox(); })) inboxDrainQueued_.store(false);
}

void StateMachine::drainInbox() {
    // Cleared before the work, so a datagram arriving while runTick is busy queues a further
    // drain; cleared afterwards, it could be left waiting for the next timer tick.
    inboxDrainQueued_.store(false);
    runTick();
}

size_t StateMachine::waitingMessageSenders() const { return inbox_->waitingSenders(); }

size_t StateMachine::waitingMessageBytes() const { return inbox_->waitingBytes(); }

uint64_t StateMachine::droppedRx() const { return inbox_->dropped(); }

}  // namespace nsm
