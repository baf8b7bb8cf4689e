// Group connectivity: join and leave, the direct connections, multicast
// failover and the transport and relay stream callbacks.
//
// The callbacks come on transport reader threads and on the relay links'
// queues: they touch no group state and only post named tasks, whose bodies
// (the handle* members) run on "engineMainQ" like every other operation here.

#include <algorithm>
#include <chrono>
#include <thread>

#include "config/engine_policy.h"
#include "config/identity.h"
#include "foundation/network_utils.h"
#include "foundation/task_executor.h"
#include "foundation/timer_manager.h"
#include "foundation/utils_text.h"
#include "net/i_datagram_socket_connection.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/group/group.h"
#include "tavrix/group/group_log.h"
#include "tavrix/group/i_group_engine.h"
#include "tavrix/group/rx_delay_line.h"
#include "relay/leaf.h"
#include "media/blob_packet.h"
#include "media/pool_shortage_log.h"
#include "media/referenced_buffer.h"
#include "media/rtp_header_extension.h"

namespace {

// Goes to connectionDetailText as the kind of path, so the detail text of a report can tell a
// direct path from a relay one.
constexpr int32_t kConnectionTypeDirect = 1;
constexpr int32_t kConnectionTypeRelay = 2;
constexpr int32_t kEndTxOnLeave = 2;

// Accepts numeric text of either address family. For the second connections a failed check means
// the connection is not wanted; for the group's rx address directAddressProblem turns it into an
// error.
bool isIpAddressText(const std::string &text) {
    return Utils::isIpv4Address(text.c_str()) || Utils::isIpv6Address(text.c_str());
}

// Makes the tag printable with %p in the log lines below. The result is not an address to read
// from, and where pointers are 32 bits wide the upper half of the tag is cut off.
void *tagAsPointer(uint64_t contextTag) { return reinterpret_cast<void *>(static_cast<uintptr_t>(contextTag)); }

} // namespace

// ---- join and leave ----

bool Group::join() {
    // Joining twice changes nothing: the streams, connections and deadlines of the first join
    // stay, and only the joined report is repeated.
    if (joined_) {
        if (engine_ != nullptr) engine_->onGroupJoined(id_.c_str(), nullptr);
        return true;
    }

    joined_ = true;
    // A leave before this join left the flag set, and while it is set handleStreamDisconnected
    // schedules no failover.
    leaving_ = false;
    // Zero means that no failover is scheduled, here and in failOverToMulticastIfDue. The relay
    // branch below sets a real deadline when failover is enabled.
    multicastFailoverDeadlineMs_ = 0;
    presenceLastSentMs_ = 0;
    presenceNextAnnounceMs_ = 0;
    presenceAnnounceOnReceive_ = true;
    // The receive path's last used processor is reset here once it exists.
    resetReportCounters();

    // Relay streams come first: a group that has them opens no direct connection at join. It gets
    // one only through the failover deadline, once failOverToMulticastIfDue finds it passed.
    if (!relayStreams_.empty()) {
        connectionMode_ = kModeRelay;
        for (RelayStreamEntry &entry : relayStreams_) {
            // Each entry's retain is matched by a releaseLeaf in leave, so the two loops have to
            // go over the same entries.
            if (engine_ != nullptr) engine_->retainLeaf(entry.link);
            if (entry.link == nullptr) continue;
            entry.streamToken = entry.link->registerStream(
                this, entry.missionId, id_, configuration_.rx.address, configuration_.rx.port,
                configuration_.tx.address, configuration_.tx.port, true, configuration_.securityLevel);
        }
        if (multicastFailoverEnabled_) {
            // Widened to 64 bits before the multiplication, so a large setting cannot overflow an
            // int. 10 seconds give 10000 ms; a negative setting counts as 0 and makes the failover
            // due at the next check.
            const uint64_t delayMs = static_cast<uint64_t>(std::max(0, configuration_.multicastFailoverSecs)) * 1000;
            multicastFailoverDeadlineMs_ = nowMs() + delayMs;
            GroupLog::debug("{%p} join - multicast failover scheduled in %llu ms", static_cast<void *>(this),
                            static_cast<unsigned long long>(delayMs));
        }
    } else {
        connectionMode_ = kModeDirect;
        createTransports();
    }

    // No path is active until a connected handler runs. Those handlers are posted tasks on the
    // queue that also runs join, so they come after this line and their value is not overwritten.
    activePath_ = kPathNone;

    // The joined report goes out during join itself, while connection results wait as posted
    // tasks. The application therefore hears of the join before it hears of a connection or its
    // failure.
    if (engine_ != nullptr) {
        engine_->onGroupJoined(id_.c_str(), nullptr);
        engine_->updatePresenceForGroup(id_);
        if (!configuration_.blockAdvertising) {
            engine_->advertiseGroup(id_.c_str(), static_cast<int32_t>(configuration_.type),
                                    configuration_.rx.address.c_str(), configuration_.rx.port,
                                    configuration_.tx.address.c_str(), configuration_.tx.port);
        }
    }

    // Capture has no say in the result: when the folder or a file cannot be opened the group is
    // joined all the same.
    openCaptureFiles();
    return true;
}

// Takes the group down in a fixed order: last transmission, connections, relay streams, held
// datagrams, known nodes, reports, timer, captures. With report false the left and disconnected
// reports are withheld, but the advertisement is still withdrawn, presence is still updated and
// known nodes are still reported as gone.
bool Group::leave(bool report) {
    leaving_ = true;
    // The inbound expiry timer belongs to the receive path, which stops it
    // when it is in place.
    if (engine_ != nullptr) engine_->unadvertiseGroup(id_.c_str());

    if (!joined_) {
        // Bridge transmitters may run the transmit timer on a group that
        // never joined.
        shutDownTxTimer();
        // A group that never joined still answers with a left report when one is asked for, so the
        // caller gets its reply either way. There is no disconnected report, as nothing was
        // connected.
        if (engine_ != nullptr) {
            if (report) engine_->onGroupLeft(id_.c_str(), nullptr);
            engine_->updatePresenceForGroup(id_);
        }
        return true;
    }

    if (configuration_.type == ConfigurationObjects::Group::gtAudio) {
        // Has to come while the connections and streams are still there, since the end of the
        // transmission is sent over them.
        endTx(kEndTxOnLeave);
    } else if (configuration_.type == ConfigurationObjects::Group::gtPresence) {
        sendPresence();
        // Lets the last announcement leave before the connections close. A
        // group with nothing queued anywhere (no main connection, drained
        // links) goes on at once.
        const auto start = std::chrono::steady_clock::now();
        const auto limit = std::chrono::milliseconds(kLeaveFlushWaitMs);
        // Polls once a millisecond and keeps the calling queue busy meanwhile, for about
        // kLeaveFlushWaitMs at the longest. The steady clock keeps a change of the system time
        // from stretching or cutting the wait. When the limit passes, the leave goes on and
        // whatever is still queued may be lost.
        while (!outboundQueuesDrained()) {
            if (std::chrono::steady_clock::now() - start >= limit) {
                GroupLog::warning("{%p} leave exceeded wait time of %llu milliseconds waiting for outbound flush",
                                  static_cast<void *>(this), static_cast<unsigned long long>(kLeaveFlushWaitMs));
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Cleared before anything is closed. Closing can make connections and streams report a
    // disconnect, and the tasks posted for that return at once when they find joined_ false.
    joined_ = false;
    directState_ = kStateDown;

    // Inbound processors are detached from the speaker here once the receive
    // path keeps them.

    releaseDatagramConnections();

    for (RelayStreamEntry &entry : relayStreams_) {
        if (entry.streamToken != 0 && entry.link != nullptr) entry.link->unregisterStream(entry.streamToken);
        // A zero token marks the entry as unregistered. A connected or disconnected task still
        // waiting with the old token then matches no entry in noteRelayStreamRegistered.
        entry.streamToken = 0;
        entry.registered = false;
        if (engine_ != nullptr) engine_->releaseLeaf(entry.link);
    }
    // Nothing arrives any more; what the jitter impairment still holds goes.
    discardDelayedReceived();

    if (configuration_.type == ConfigurationObjects::Group::gtPresence) {
        std::map<std::string, KnownPresenceNode> forgotten;
        // The map is emptied before the first report, so code reached from the callbacks finds no
        // known nodes, and a change to the member cannot disturb the loop.
        forgotten.swap(knownPresenceNodes_);
        if (engine_ != nullptr) {
            for (const auto &node : forgotten) {
                engine_->onGroupNodeUndiscovered(id_.c_str(), node.second.lastDescriptorText.c_str(), nullptr);
            }
        }
    }

    deleteAllInboundProcessors();

    if (engine_ != nullptr) {
        if (report) {
            engine_->onGroupLeft(id_.c_str(), nullptr);
            engine_->onGroupDisconnected(id_.c_str(), nullptr);
        }
        engine_->updatePresenceForGroup(id_);
    }

    // The transmission ended above and flushed its queue; the bridge
    // transmitters' users go with the timer.
    shutDownTxTimer();

    // Left to the end, so that capture stays on through the last announcement and the closing of
    // the connections.
    closeCaptureFiles();
    return true;
}

// Only the paths that carry the group's own traffic count: the main connection and the links with
// a registered stream. A missing connection or a zero token counts as drained. The question goes
// to the link as a whole, without a stream token.
bool Group::outboundQueuesDrained() const {
    if (mainConnection_ != nullptr && !mainConnection_->isQueueEmpty()) return false;
    for (const RelayStreamEntry &entry : relayStreams_) {
        if (entry.streamToken != 0 && entry.link != nullptr && !entry.link->isOutboundQueueEmpty()) return false;
    }
    return true;
}

// ---- direct connections ----

void Group::createTransports() {
    const ConfigurationObjects::GroupAppTransport &appTransport = configuration_.appTransport;
    // The device id "blackhole", in any letter case, stands for a group without a direct path. No
    // connection is made and no failure is reported.
    if (appTransport.enabled && Utils::equalsIgnoringCase(appTransport.id, "blackhole")) return;
    if (engine_ == nullptr) return;
    // A failover that comes round again while the direct path is still open
    // (the relay stream was refused, not restored) keeps the open one.
    if (mainConnection_ != nullptr) return;

    const std::string name = "GRP:" + id_;
    // An empty device name asks the engine for a plain UDP connection; with an app transport the
    // id names a registered device.
    const std::string deviceName = appTransport.enabled ? appTransport.id : std::string();
    const int32_t rejoinSecs = engine_->policy().networking.multicastRejoinSecs;
    const char *interfaceName = configuration_.interfaceName.c_str();

    // The addresses are checked only for UDP. With an app transport the path is found by device
    // name, and rx and tx are merely handed on.
    if (!appTransport.enabled) {
        const std::string problem = directAddressProblem(configuration_);
        if (!problem.empty()) {
            noteDirectPathUnusable(problem, "");
            return;
        }
    }
    mainConnection_ = engine_->createDatagramSocketConnection(deviceName.c_str(), name.c_str(), 0, this,
                                                              kMainConnectionTag);
    // No retry is scheduled here, unlike after a failed start: the application gets a connect
    // failure, and the group stays joined without a direct path.
    if (mainConnection_ == nullptr) {
        noteDirectPathUnusable(appTransport.enabled
                                   ? "no network device named '" + Utils::logSafe(deviceName) + "' is registered"
                                   : std::string("this engine makes no UDP connection"),
                               "");
        return;
    }
    // Everything from here to startTransports is set while the connection is still idle, so it
    // opens with its full settings.
    mainConnection_->setMulticastRejoinSecs(rejoinSecs);
    boundReceiveWait(mainConnection_);
    mainConnection_->setInterfaceName(interfaceName);
    mainConnection_->setRxAddress(configuration_.rx.address.c_str());
    mainConnection_->setRxPort(configuration_.rx.port);
    mainConnection_->setTxAddress(configuration_.tx.address.c_str());
    mainConnection_->setTxPort(configuration_.tx.port);
    mainConnection_->setTxPriority(static_cast<int32_t>(configuration_.txOptions.priority));
    mainConnection_->setTtl(configuration_.txOptions.ttl);
    // A second pointer to the same connection, not a second reference. releaseDatagramConnections
    // clears it and gives back only mainConnection_.
    txConnection_ = mainConnection_;

    // With an app transport the main connection is the only one; the RTCP presence and priority
    // translation sockets below belong to UDP groups.
    if (appTransport.enabled) {
        if (startTransports() == TransportStart::retry) noteTransportStartFailed();
        return;
    }

    // This connection only listens: it gets no tx address. It also gets no bound on its receive
    // wait, in keeping with isStaleAfterWait, which never calls a datagram with its tag stale.
    const ConfigurationObjects::NetworkAddress &rtcp = configuration_.rtcpPresenceRx;
    if (isIpAddressText(rtcp.address)) {
        rtcpPresenceConnection_ =
            engine_->createDatagramSocketConnection("", name.c_str(), 0, this, kRtcpPresenceConnectionTag);
        if (rtcpPresenceConnection_ != nullptr) {
            rtcpPresenceConnection_->setMulticastRejoinSecs(rejoinSecs);
            rtcpPresenceConnection_->setInterfaceName(interfaceName);
            rtcpPresenceConnection_->setRxAddress(rtcp.address.c_str());
            rtcpPresenceConnection_->setRxPort(rtcp.port);
        }
    }

    const ConfigurationObjects::GroupPriorityTranslation &translation = configuration_.priorityTranslation;
    if (isIpAddressText(translation.rx.address)) {
        priorityTranslationConnection_ =
            engine_->createDatagramSocketConnection("", name.c_str(), 0, this, kPriorityTranslationConnectionTag);
        if (priorityTranslationConnection_ != nullptr) {
            priorityTranslationConnection_->setMulticastRejoinSecs(rejoinSecs);
            // Has the same bound as the main connection, because isStaleAfterWait judges datagrams
            // with this tag by the same audio rule.
            boundReceiveWait(priorityTranslationConnection_);
            priorityTranslationConnection_->setInterfaceName(interfaceName);
            priorityTranslationConnection_->setRxAddress(translation.rx.address.c_str());
            priorityTranslationConnection_->setRxPort(translation.rx.port);
            priorityTranslationConnection_->setTxAddress(translation.tx.address.c_str());
            priorityTranslationConnection_->setTxPort(translation.tx.port);
        }
    }
    if (startTransports() == TransportStart::retry) noteTransportStartFailed();
}

// An empty result means the addresses can be used. A group with only a tx address passes, as it
// may just send; one with neither address is refused, and so is an rx given as a host name.
std::string Group::directAddressProblem(const ConfigurationObjects::Group &configuration) {
    if (configuration.appTransport.enabled) return std::string();
    const std::string &rx = configuration.rx.address;
    if (rx.empty() && configuration.tx.address.empty()) return "the group has no rx or tx address";
    if (!rx.empty() && !isIpAddressText(rx)) return "the rx address '" + Utils::logSafe(rx) + "' is not an IP address";
    return std::string();
}

// Used for the first start and for each retry. A retry calls start() on all connections again, so
// start() has to answer true for one that already runs. The result is "retry" if a failure may
// pass, and "never" if the main connection cannot work at all, in which case all the connections
// are gone on return.
Group::TransportStart Group::startTransports() {
    TransportStart result = TransportStart::running;
    if (mainConnection_ != nullptr && !mainConnection_->start()) {
        // Kept as an object of its own, because its reason is still needed after
        // releaseDatagramConnections has given the connection back.
        const IDatagramSocketConnection::StartFailure failure = mainConnection_->startFailure();
        if (failure.lasting) {
            // Retrying could only fail again, and the same way.
            const std::string peer = mainConnection_->describe();
            releaseDatagramConnections();
            noteDirectPathUnusable(failure.reason, peer);
            return TransportStart::never;
        }
        // The second connections are still tried below, so one pass starts as much as it can. The
        // application is told of the main connection's failure at each failed attempt, not just
        // the first.
        result = TransportStart::retry;
        // As a connection whose opening failed reports it, and after the
        // join's own report.
        onPacketReceiverConnectFailed(kMainConnectionTag, failure.reason.c_str());
    }
    // Goes through pointers to the members, so that the loop can clear the member itself when it
    // gives a connection back.
    for (IDatagramSocketConnection **extra : {&rtcpPresenceConnection_, &priorityTranslationConnection_}) {
        IDatagramSocketConnection *connection = *extra;
        if (connection == nullptr || connection->start()) continue;
        if (!connection->startFailure().lasting) {
            // One connection with a passing failure is enough to schedule another round for the
            // whole group.
            result = TransportStart::retry;
            continue;
        }
        // A lasting failure here costs just this connection and leaves the result as it was. The
        // line is logged before the release, while the connection can still describe itself.
        GroupLog::error("{%p} %s a second connection (%s) cannot start - %s; the group goes on without it",
                        static_cast<void *>(this), logId_.c_str(), connection->describe().c_str(),
                        connection->startFailure().reason.c_str());
        *extra = nullptr;
        if (engine_ != nullptr) engine_->releaseDatagramSocketConnection(connection);
    }
    return result;
}

void Group::noteTransportStartFailed() {
    // The pause grows by one step with each failure in a row: one step, two steps, three, up to
    // kTransportRestartMaxMs. A successful start or a release of the connections sets it back to
    // zero.
    transportRestartPauseMs_ = std::min(transportRestartPauseMs_ + kTransportRestartStepMs, kTransportRestartMaxMs);
    transportRestartDueMs_ = nowMs() + static_cast<uint64_t>(transportRestartPauseMs_);
    // A shortage of threads meets every group that joins or retries.
    GroupLog::errorRepeated("{%p} %s a direct connection cannot start - trying again in %d ms",
                            static_cast<void *>(this), logId_.c_str(), transportRestartPauseMs_);
}

void Group::restartTransportsIfDue(uint64_t now) {
    // Meant to be called again and again with the current time; zero means that no retry is
    // waiting.
    if (transportRestartDueMs_ == 0 || now < transportRestartDueMs_) return;
    // Cleared before the attempt, since noteTransportStartFailed sets a new time if the attempt
    // fails again. Clearing it afterwards would lose that time.
    transportRestartDueMs_ = 0;
    const TransportStart started = startTransports();
    if (started == TransportStart::retry) {
        noteTransportStartFailed();
        return;
    }
    // The next failure, whenever it comes, starts again with the shortest pause.
    transportRestartPauseMs_ = 0;
    if (started == TransportStart::never) return;
    GroupLog::info("{%p} %s direct connections started", static_cast<void *>(this), logId_.c_str());
}

void Group::boundReceiveWait(IDatagramSocketConnection *connection) const {
    // Descriptors, blobs and raw payloads are handled however late they
    // come: nothing of them goes stale, so nothing bounds their wait.
    if (configuration_.type != ConfigurationObjects::Group::gtAudio) return;
    const int64_t waitMs = rxPlayableWaitMs();
    connection->setMaxReceiveWaitMs(static_cast<int32_t>(waitMs));
    // Sizes the buffer for all the frames that can arrive within the wait. Multiplying first keeps
    // the part of a second that division would drop: at 50 frames a second and 1500 ms, 50 * 1500
    // / 1000 gives 75, while 1500 / 1000 taken first would give only 50.
    connection->setReceiveBufferLeastDatagrams(static_cast<int32_t>(kRxFramesPerSecond * waitMs / 1000));
}

int64_t Group::rxPlayableWaitMs() const {
    // A profile with a deeper jitter buffer than the default can still play packets that come
    // later, so the extra depth is added to the fixed wait. Without it such packets would be shed
    // although they were still of use.
    return kMaxRxWaitMs + static_cast<int64_t>(InboundRtpProcessor::depthBeyondDefaultMs(configuration_.rtpProfile));
}

// Shared by leave, the return to the relay and a main connection that can never start. It also
// cancels a pending retry, which would otherwise try to start connections that are gone.
void Group::releaseDatagramConnections() {
    transportRestartDueMs_ = 0;
    transportRestartPauseMs_ = 0;
    // What the connections shed stays counted after they are gone.
    foldTransportStaleCounts();
    transportStaleSeen_ = 0;
    txConnection_ = nullptr;
    // The members are cleared before the engine is called, so code that runs during a release
    // finds no connection, and the handlers that test mainConnection_ drop what arrives late.
    IDatagramSocketConnection *connections[] = {priorityTranslationConnection_, rtcpPresenceConnection_,
                                                mainConnection_};
    priorityTranslationConnection_ = nullptr;
    rtcpPresenceConnection_ = nullptr;
    mainConnection_ = nullptr;
    if (engine_ == nullptr) return;
    for (IDatagramSocketConnection *connection : connections) {
        if (connection != nullptr) engine_->releaseDatagramSocketConnection(connection);
    }
}

// False means the datagram was not taken and the caller handles it now. Once a delay line exists,
// datagrams with a zero delay go through it too, so the line can set them in order with those it
// still holds.
bool Group::delayReceived(uint64_t contextTag, ReferencedBuffer *buffer, uint32_t delayMs) {
    std::shared_ptr<RxDelayLine> line;
    {
        // Deliveries can come on several threads, and the mutex makes sure that only one line is
        // created. The shared pointer taken under it keeps the line alive while admit runs outside
        // the lock.
        std::lock_guard<std::mutex> lock(rxDelayLineMutex_);
        if (rxDelayLine_ == nullptr) {
            if (delayMs == 0) return false;
            if (engine_ == nullptr) {
                // No timer to wait on: the delivering thread waits instead.
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                return false;
            }
            // The line holds a group reference while it holds datagrams.
            rxDelayLine_ = std::make_shared<RxDelayLine>(
                engine_->timerManager(), [this](uint64_t tag, ReferencedBuffer *held) { acceptReceived(tag, held); },
                [this] { addRef(); }, [this] { release(); });
            rxDelayLineMade_.store(true);
        }
        line = rxDelayLine_;
    }
    return line->admit(contextTag, buffer, delayMs);
}

// Empties the line but leaves it in rxDelayLine_, so a later join finds the same one. The discard
// runs outside the mutex, on a pointer of its own.
void Group::discardDelayedReceived() {
    std::shared_ptr<RxDelayLine> line;
    {
        std::lock_guard<std::mutex> lock(rxDelayLineMutex_);
        line = rxDelayLine_;
    }
    if (line != nullptr) line->discard();
}

void Group::failOverToMulticastIfDue(uint64_t now) {
    if (multicastFailoverDeadlineMs_ == 0 || now < multicastFailoverDeadlineMs_) return;
    GroupLog::debug("{%p} %s failing over to multicast operation", static_cast<void *>(this), logId_.c_str());
    // The deadline fires once. Another loss of the relay stream has to set it again in
    // handleStreamDisconnected.
    multicastFailoverDeadlineMs_ = 0;
    createTransports();
}

std::string Group::directConnectionDetail(const std::string &reason) const {
    const std::string peer = mainConnection_ != nullptr ? mainConnection_->describe() : std::string();
    // In relay mode a direct connection can only come from a failover, and the third argument
    // marks it as such in the text.
    return connectionDetailText(kConnectionTypeDirect, peer, connectionMode_ == kModeRelay, reason);
}

void Group::noteDirectPathUnusable(const std::string &reason, const std::string &peer) {
    GroupLog::error("{%p} %s cannot connect directly - %s", static_cast<void *>(this), logId_.c_str(),
                    reason.c_str());
    // The text is made now and carried into the task, because the mode may be a different one by
    // the time the task runs.
    std::string detail = connectionDetailText(kConnectionTypeDirect, peer, connectionMode_ == kModeRelay, reason);
    // After the join's own report, as a connection's failed opening comes.
    postTask("directPathUnusable", [this, detail = std::move(detail)] {
        // Only the join is tested, not mainConnection_ as in the handlers below: in the cases
        // reported here there is no main connection, and that test would swallow the report.
        if (!joined_) return;
        directState_ = kStateDown;
        if (engine_ == nullptr) return;
        engine_->onGroupConnectFailed(id_.c_str(), detail.c_str());
        engine_->updatePresenceForGroup(id_);
    });
}

void Group::announcePresenceOnConnect() {
    if (configuration_.type != ConfigurationObjects::Group::gtPresence) return;
    // With reduceImmediacy the announcement waits for the presence schedule
    // (the next housekeeping pass once the schedule is due).
    if (configuration_.presence.reduceImmediacy) return;
    sendPresence();
}

// ---- IPacketReceiver ----

void Group::onPacketReceiverConnected(uint64_t contextTag) {
    GroupLog::debug("{%p} packet receiver is connected, ctx=%p", static_cast<void *>(this), tagAsPointer(contextTag));
    // The second connections only leave a log line. The state of the direct path follows the main
    // connection alone.
    if (contextTag != kMainConnectionTag) return;
    postTask("onPacketReceiverConnected", [this] { handlePacketReceiverConnected(); });
}

void Group::onPacketReceiverConnectFailed(uint64_t contextTag, const char *reason) {
    // Copied at once, as the caller's text need not outlive the callback while the task runs
    // later. A null or empty reason gets a general wording, so the report is never blank.
    std::string why = reason != nullptr && reason[0] != '\0' ? reason : "the connection did not open";
    GroupLog::warning("{%p} packet receiver connection failed, ctx=%p - %s", static_cast<void *>(this),
                      tagAsPointer(contextTag), why.c_str());
    if (contextTag != kMainConnectionTag) return;
    postTask("onPacketReceiverConnectFailed",
             [this, why = std::move(why)] { handlePacketReceiverConnectFailed(why); });
}

void Group::onPacketReceiverDisconnected(uint64_t contextTag) {
    GroupLog::debug("{%p} packet receiver disconnected, ctx=%p", static_cast<void *>(this), tagAsPointer(contextTag));
    if (contextTag != kMainConnectionTag) return;
    postTask("onPacketReceiverDisconnected", [this] { handlePacketReceiverDisconnected(); });
}

ReferencedBuffer *Group::onPacketReceiverAllocateReferencedBuffer(uint64_t, const unsigned char *bytes,
                                                                  size_t length) {
    if (engine_ == nullptr) return nullptr;
    ReferencedBuffer *buffer = engine_->allocateInboundPacketBuffer(bytes, length);
    // The transport drops the datagram; the line is written here, where the
    // pool and what bounds it are known.
    if (buffer == nullptr) noteReceiveBufferShortage(length);
    return buffer;
}

// Relaxed order is enough: the time stands alone, and no other data is published through it.
void Group::onPacketReceiverShed(uint64_t) { transportShedMs_.store(nowMs(), std::memory_order_relaxed); }

bool Group::isStaleAfterWait(uint64_t contextTag, const unsigned char *bytes, size_t length) {
    // The acquire pairs with the release in publishReaderShedRule: a reader that sees the flag set
    // also sees the payload types stored before it.
    if (contextTag == kRtcpPresenceConnectionTag || !readerMayShed_.load(std::memory_order_acquire)) return false;
    return carriesAudio(bytes, length);
}

void Group::publishReaderShedRule() {
    // One bit for each of the 128 RTP payload types, in two 64-bit words. Type 96 is bit 32 of the
    // second word: 96 / 64 is 1 and 96 % 64 is 32. Values outside 0 to 127, such as -1, are
    // ignored; without that test they would index outside the array.
    uint64_t kept[2] = {0, 0};
    auto keep = [&kept](int32_t payloadType) {
        if (payloadType >= 0 && payloadType < 128) kept[payloadType / 64] |= uint64_t{1} << (payloadType % 64);
    };
    keep(configuration_.blobRtpPayloadType);
    // Zero means that no such payload is configured. Keeping it would mark payload type 0, which
    // is PCMU audio in RTP, and that audio would then never count as stale.
    if (configuration_.rfc4733RtpPayloadId != 0) keep(configuration_.rfc4733RtpPayloadId);
    for (uint16_t id : rtpHandlerPayloadIds_) keep(id);
    // RTCP on the main socket (payload types 72 to 76 with the marker set).
    for (int32_t type = 72; type <= 76; ++type) keep(type);
    keptPayloadTypes_[0].store(kept[0], std::memory_order_relaxed);
    keptPayloadTypes_[1].store(kept[1], std::memory_order_relaxed);
    // Stored last, to publish the two words above. Only audio groups without a decryptor let the
    // readers shed; with one, no datagram is judged by its bytes there.
    readerMayShed_.store(configuration_.type == ConfigurationObjects::Group::gtAudio && decryptor_ == nullptr,
                         std::memory_order_release);
}

// Decides by exclusion: a valid RTP packet with a payload, whose type is not among the kept ones
// and which has no blob header, counts as audio. In any doubtful case the answer is false and the
// datagram is kept.
bool Group::carriesAudio(const uint8_t *bytes, size_t length) const {
    if (!isValidRtpDatagram(bytes, length)) return false;
    // Header-only packets (a talker's start and end) carry no audio.
    size_t header = 12 + 4 * static_cast<size_t>(bytes[0] & 0x0f);
    // The extension length counts 32-bit words after its own 4-byte header. With no contributing
    // sources and a length of 1, the header is 12 + 4 + 4 = 20 bytes: a 20-byte datagram holds no
    // audio, a 180-byte one holds 160 bytes. The read relies on isValidRtpDatagram having checked
    // that these bytes exist.
    if ((bytes[0] & 0x10) != 0) header += 4 + 4 * ((static_cast<size_t>(bytes[header + 2]) << 8) | bytes[header + 3]);
    if (header >= length) return false;
    // The mask takes off the marker bit. An RTCP sender report has 200 in this byte, and 200 &
    // 0x7f is 72, which is how RTCP meets the kept types 72 to 76.
    const uint8_t payloadType = bytes[1] & 0x7f;
    if ((keptPayloadTypes_[payloadType / 64].load(std::memory_order_relaxed) >> (payloadType % 64) & 1) != 0) {
        return false;
    }
    BlobHeaderInfo blob;
    return extractBlobHeaderExtension(bytes, length, blob) == 0;
}

void Group::onPacketReceiverSendFailed(uint64_t, uint32_t datagrams) {
    // The counters belong to engineMainQ; a direct send reports from there.
    if (taskQueue_ == nullptr || TaskExecutor::currentExecutor() == taskQueue_) {
        countTxError(datagrams);
        return;
    }
    postTask("onPacketReceiverSendFailed", [this, datagrams] { countTxError(datagrams); });
}

void Group::noteReceiveBufferShortage(size_t length) {
    logPoolShortage(kLogWarning, GroupLog::kTag, PoolCap::kBuffers,
                    "{%p} %s no buffer for a received packet of %zu bytes - dropped", static_cast<void *>(this),
                    logId_.c_str(), length);
}

// ---- IStreamNotifications ----

void Group::onStreamConnected(Leaf *link, uint16_t streamToken) {
    GroupLog::debug("{%p} onStreamConnected %u", static_cast<void *>(this), static_cast<unsigned>(streamToken));
    // The address is read during the callback, so the report names the server of this event even
    // if the link has moved on before the task runs. The task itself only compares the link
    // pointer.
    std::string relayServer = link != nullptr ? link->currentZuvanpointAddress() : std::string();
    postTask("onStreamConnected", [this, link, streamToken, relayServer = std::move(relayServer)] {
        noteRelayStreamRegistered(link, streamToken, true);
        handleStreamConnected(relayServer);
    });
}

void Group::onStreamDisconnected(Leaf *link, uint16_t streamToken, int32_t reason) {
    GroupLog::debug("{%p} onStreamDisconnected %u - reason %d", static_cast<void *>(this),
                    static_cast<unsigned>(streamToken), reason);
    std::string relayServer = link != nullptr ? link->currentZuvanpointAddress() : std::string();
    postTask("onStreamDisconnected", [this, link, streamToken, relayServer = std::move(relayServer), reason] {
        noteRelayStreamRegistered(link, streamToken, false);
        handleStreamDisconnected(relayServer, reason);
    });
}

void Group::onStreamData(Leaf *, uint16_t, const uint8_t *bytes, size_t length) {
    if (engine_ == nullptr || bytes == nullptr) return;
    // Relay media take the same receive path as datagrams.
    ReferencedBuffer *buffer = engine_->allocateInboundPacketBuffer(bytes, length);
    if (buffer == nullptr) {
        noteReceiveBufferShortage(length);
        return;
    }
    // Carries the main connection's tag, so later steps that look at the tag treat relay media
    // like datagrams from the main socket.
    onPacketReceived(kMainConnectionTag, buffer);
}

// ---- task bodies ----

void Group::noteRelayStreamRegistered(const Leaf *link, uint16_t streamToken, bool registered) {
    for (RelayStreamEntry &entry : relayStreams_) {
        // Link and token must both match, since a token is looked up together with the link that
        // gave it. A zero token marks an unregistered entry and never matches.
        if (entry.link == link && entry.streamToken != 0 && entry.streamToken == streamToken) {
            entry.registered = registered;
        }
    }
}

void Group::handlePacketReceiverConnected() {
    // Posted by a connection that a leave has closed since.
    if (!joined_ || mainConnection_ == nullptr) return;
    // The relay has priority over the failover path. No connected report is made, so the
    // application does not see a direct path that is closed straight away.
    if (multicastFailoverEnabled_ && relayState_ == kStateConnected) {
        // The relay stream came back while the direct path was opening.
        releaseDatagramConnections();
        return;
    }
    // State and path are set before the reports, so that the engine's callbacks and the presence
    // update already see the new path.
    directState_ = kStateConnected;
    activePath_ = kPathDirect;
    if (engine_ != nullptr) {
        const std::string detail = directConnectionDetail();
        engine_->onGroupConnected(id_.c_str(), detail.c_str());
        engine_->updatePresenceForGroup(id_);
    }
    announcePresenceOnConnect();
}

void Group::handlePacketReceiverConnectFailed(const std::string &reason) {
    if (!joined_ || mainConnection_ == nullptr) return;
    directState_ = kStateDown;
    if (engine_ != nullptr) {
        const std::string detail = directConnectionDetail(reason);
        engine_->onGroupConnectFailed(id_.c_str(), detail.c_str());
        engine_->updatePresenceForGroup(id_);
    }
}

void Group::handlePacketReceiverDisconnected() {
    // Closing the direct path (leave, return to the relay) reports here too.
    if (!joined_ || mainConnection_ == nullptr) return;
    directState_ = kStateDown;
    if (engine_ != nullptr) {
        // A disconnect is reported only if the direct path was the one in use. One that closes
        // without having connected, or after the relay took over, just updates presence.
        if (activePath_ == kPathDirect) {
            const std::string detail = directConnectionDetail();
            engine_->onGroupDisconnected(id_.c_str(), detail.c_str());
        }
        engine_->updatePresenceForGroup(id_);
    }
    // The presence schedule starts afresh, so after a reconnect the nodes do not wait out an
    // interval counted from an announcement on the lost path.
    presenceLastSentMs_ = 0;
    presenceNextAnnounceMs_ = 0;
    presenceAnnounceOnReceive_ = true;
}

void Group::handleStreamConnected(const std::string &relayServer) {
    // Posted by a stream that a leave has unregistered since.
    if (!joined_) return;
    relayState_ = kStateConnected;
    // Cancels a failover still waiting: if the stream comes up 4 seconds into a 10-second delay,
    // no direct connection is opened.
    multicastFailoverDeadlineMs_ = 0;
    // The loss of the direct path is reported before the relay's connect, so the application sees
    // one path end before the next begins. It has to come before the release below, because the
    // detail text asks mainConnection_ to describe itself.
    if (activePath_ == kPathDirect && engine_ != nullptr) {
        const std::string detail = directConnectionDetail();
        engine_->onGroupDisconnected(id_.c_str(), detail.c_str());
    }
    activePath_ = kPathRelay;
    releaseDatagramConnections();
    directState_ = kStateDown;
    if (engine_ != nullptr) {
        const std::string detail = connectionDetailText(kConnectionTypeRelay, relayServer, false, "");
        engine_->onGroupConnected(id_.c_str(), detail.c_str());
        engine_->updatePresenceForGroup(id_);
    }
    announcePresenceOnConnect();
}

void Group::handleStreamDisconnected(const std::string &relayServer, int32_t reason) {
    if (!joined_) return;
    relayState_ = kStateDown;
    // Each loss counts the delay anew from now. During a leave, or with failover disabled, the
    // deadline is cleared instead and the group waits for the relay alone.
    if (multicastFailoverEnabled_ && !leaving_) {
        const uint64_t delayMs = static_cast<uint64_t>(std::max(0, configuration_.multicastFailoverSecs)) * 1000;
        multicastFailoverDeadlineMs_ = nowMs() + delayMs;
        GroupLog::debug("{%p} onStreamDisconnected - multicast failover scheduled in %llu ms",
                        static_cast<void *>(this), static_cast<unsigned long long>(delayMs));
    } else {
        multicastFailoverDeadlineMs_ = 0;
    }
    if (engine_ != nullptr) {
        // A stream that was refused, or lost while the direct path carries the group, is no
        // disconnect for the application, and only presence is updated.
        if (activePath_ == kPathRelay) {
            const std::string detail =
                connectionDetailText(kConnectionTypeRelay, relayServer, false, streamLossReasonName(reason));
            engine_->onGroupDisconnected(id_.c_str(), detail.c_str());
        }
        engine_->updatePresenceForGroup(id_);
    }
    presenceLastSentMs_ = 0;
    presenceNextAnnounceMs_ = 0;
    presenceAnnounceOnReceive_ = true;
}
