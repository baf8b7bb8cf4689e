/*
 * Finds talk groups announced on the network, keeps them in tables until they expire, and tells a
 * listener when they come and go. configure() stores the settings that start() opens sockets from.
 * Datagrams arrive through onPacketReceived(), move to the engine queue, and dispatchPacket()
 * hands them to a handler chosen by the socket's context tag. performHouseKeeping() must be called
 * regularly, since it ages the tables and sends the adverts that are due. mutex_ guards the tables
 * and is recursive because locked steps call methods that lock again.
 */
#include "discovery/discovery_manager.h"

#include <strings.h>

#include <utility>

#include "discovery/discovery_log.h"
#include "foundation/i_logger.h"
#include "foundation/tagged_log.h"
#include "foundation/task_executor.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "http/url_retriever.h"
#include "media/referenced_buffer.h"
#include "net/udp_socket_connection.h"

DiscoveryManager::DiscoveryManager() {
    // A flood is refused at the socket instead of queueing on the engine.
    rxBufferPool_.setMaxActiveObjects(kMaxReceiveBuffersInUse);
}

// stop() reports what is still in the tables, so a listener that is still set must be alive here.
DiscoveryManager::~DiscoveryManager() { stop(); }

// The one time base for expiry and advert times. An expiry taken from another clock could not be
// compared with it; a clock set in clock_ replaces the steady one.
int64_t DiscoveryManager::nowMs() { return clock_ != nullptr ? clock_->nowMs() : Utils::steadyNowMs(); }

void DiscoveryManager::setNodeId(const std::string &nodeId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    nodeId_ = nodeId;
}

void DiscoveryManager::setToolName(const std::string &toolName) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    toolName_ = toolName;
}

// start() and stop() call these if they are set, so set both before start().
void DiscoveryManager::setServiceBrowseHooks(ServiceBrowseHook begin, ServiceBrowseHook end) {
    browseBegin_ = std::move(begin);
    browseEnd_ = std::move(end);
}

// Only enabled methods are checked, and only the first failure is logged. The settings are stored
// before the checks, so a caller must not go on to start() after false.
bool DiscoveryManager::configure(const ConfigurationObjects::DiscoveryConfiguration &configuration) {
    configuration_ = configuration;
    const auto &c = configuration_;
    const char *failure = nullptr;
    if (c.vennoril.enabled && c.vennoril.security.certificate.empty()) {
        failure = "no X.509 certificate provided for vennoril";
    } else if (c.vennoril.enabled && c.vennoril.security.key.empty()) {
        failure = "no X.509 private key provided for vennoril";
    } else if (c.ssdp.enabled && c.ssdp.interfaceName.empty()) {
        failure = "no interfaceName provided for ssdp";
    } else if (c.sap.enabled && c.sap.interfaceName.empty()) {
        failure = "no interfaceName provided for sap";
    } else if (c.cistech.enabled && c.cistech.interfaceName.empty()) {
        failure = "no interfaceName provided for cistech";
    } else if (c.trellisware.enabled && c.trellisware.security.certificate.empty()) {
        failure = "no X.509 certificate provided for trellisware";
    }
    if (failure != nullptr) {
        DiscoveryLog::error(failure);
        return false;
    }
    return true;
}

// Opens one socket into the given member. A failure undoes the whole start through stop(), so
// start() needs no clean-up of its own and simply returns false. A null txAddress makes the socket
// receive only.
bool DiscoveryManager::startSocket(std::unique_ptr<UdpSocketConnection> &socket, const char *name, uint64_t tag,
                                   bool withRejoin, const std::string &interfaceName, const std::string &rxAddress,
                                   int32_t rxPort, const std::string *txAddress, int32_t txPort,
                                   const char *failure) {
    // The tag comes back with each datagram and selects its handler in dispatchPacket(). The
    // socket is stored in the member at once, so that stop() also reaches it when starting fails.
    socket = std::make_unique<UdpSocketConnection>(name, 0, this, tag);
    // Only sockets that join a multicast group ask for this; the vennoril broadcast socket has no
    // membership to renew.
    if (withRejoin) socket->setMulticastRejoinSecs(multicastRejoinSecs_);
    socket->setInterfaceName(interfaceName.c_str());
    if (txAddress != nullptr) {
        socket->setTxAddress(txAddress->c_str());
        socket->setTxPort(txPort);
    } else {
        // A receiver only: nothing is ever sent on it.
        socket->setTxEnabled(false);
    }
    socket->setRxAddress(rxAddress.c_str());
    socket->setRxPort(rxPort);
    if (socket->start()) return true;
    DiscoveryLog::error(failure);
    stop();
    return false;
}

bool DiscoveryManager::start() {
    if (started_) return true;
    // Set before the first socket opens: a failure part-way runs stop(), which clears it again, so
    // that a later start() makes a new attempt instead of returning true.
    started_ = true;
    receiverConnected_ = false;
    const auto &c = configuration_;
    if (c.vennoril.enabled) {
        DiscoveryLog::info("discovering via vennoril");
        // Both vennoril sockets carry the SSDP tag, so their datagrams go to the same handler as
        // those of the plain SSDP socket.
        if (!startSocket(vennorilMulticastSocket_, "VennorilMC", kSsdpContext, true, c.vennoril.interfaceName,
                         "239.255.255.250", 1900, nullptr, 0,
                         "failed to start udp socket connection for vennoril multicast") ||
            !startSocket(vennorilBroadcastSocket_, "VennorilBC", kSsdpContext, false, c.vennoril.interfaceName,
                         "255.255.255.255", 1900, nullptr, 0,
                         "failed to start udp socket connection for vennoril broadcast")) {
            return false;
        }
    } else {
        DiscoveryLog::info("vennoril discovery has been disabled");
    }
    if (c.ssdp.enabled) {
        DiscoveryLog::info("discovering on ssdp");
        if (!startSocket(ssdpSocket_, "SSDP", kSsdpContext, true, c.ssdp.interfaceName, c.ssdp.address.address,
                         c.ssdp.address.port, nullptr, 0, "failed to start udp socket connection for ssdp")) {
            return false;
        }
    } else {
        DiscoveryLog::info("ssdp discovery has been disabled");
    }
    if (c.sap.enabled) {
        DiscoveryLog::info("discovering on sap");
        // The one socket given a transmit address, the same as its receive address: this host both
        // hears SAP adverts and sends them.
        if (!startSocket(sapSocket_, "SAP/SDP", kSapContext, true, c.sap.interfaceName, c.sap.address.address,
                         c.sap.address.port, &c.sap.address.address, c.sap.address.port,
                         "failed to start udp socket connection for sap")) {
            return false;
        }
    } else {
        DiscoveryLog::info("sap discovery has been disabled");
    }
    if (c.cistech.enabled) {
        DiscoveryLog::info("discovering for cistech gv1");
        if (!startSocket(cistechSocket_, "CISTECH", kCistechContext, true, c.cistech.interfaceName,
                         c.cistech.address.address, c.cistech.address.port, nullptr, 0,
                         "failed to start udp socket connection for cistech")) {
            return false;
        }
    } else {
        DiscoveryLog::info("cistech gv1 discovery has been disabled");
    }
    if (c.trellisware.enabled) {
        DiscoveryLog::info("discovering for trellisware");
        // No socket is opened for trellisware; the browsing is left to the hook, and without a
        // hook nothing is looked for.
        if (browseBegin_) browseBegin_("_cheetahs._tcp");
    } else {
        DiscoveryLog::info("trellisware discovery has been disabled");
    }
    return true;
}

// Closes the sockets, ends the fetches, then reports each asset and discovered group as gone
// before emptying the tables. It can be called again, or after a failed start, as it skips null
// sockets and finds empty tables.
bool DiscoveryManager::stop() {
    // Remembered before the flag is cleared, so that a second stop() does not end the browse
    // again.
    const bool wasStarted = started_;
    started_ = false;
    receiverConnected_ = false;
    for (std::unique_ptr<UdpSocketConnection> *socket :
         {&vennorilMulticastSocket_, &vennorilBroadcastSocket_, &ssdpSocket_, &sapSocket_, &cistechSocket_}) {
        if (*socket) {
            (*socket)->stop();
            socket->reset();
        }
    }
    if (wasStarted && configuration_.trellisware.enabled && browseEnd_) browseEnd_("_cheetahs._tcp");
    // Fetches still running would otherwise outlive the engine that gets
    // their results.
    endInterrogations();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The listener is called with mutex_ held and during the loop, so a callback must not add or
    // remove assets. The same holds for the groups below.
    for (auto &entry : assets_) {
        if (listener_ != nullptr) {
            listener_->onGroupAssetUndiscovered(entry.second.asset.group.id.c_str(), entry.second.json.c_str());
        }
    }
    assets_.clear();
    // These are this host's own adverts, not discoveries, so they go without a report and must be
    // set up again after a restart.
    advertisedGroups_.clear();
    for (auto &entry : discoveredGroups_) {
        if (listener_ != nullptr) {
            listener_->onGroupUndiscovered(entry.second.group.id.c_str(), entry.second.json.c_str());
        }
    }
    discoveredGroups_.clear();
    services_.clear();
    return true;
}

ReferencedBuffer *DiscoveryManager::onPacketReceiverAllocateReferencedBuffer(uint64_t, const unsigned char *bytes,
                                                                           size_t length) {
    ReferencedBuffer *buffer = rxBufferPool_.acquire(bytes, length);
    // The transport drops the datagram; the line is written here, where the
    // pool's bound is known. Any reader thread; held back for the process.
    if (buffer == nullptr) {
        DiscoveryLog::warningRepeated("{%p} no buffer for a received datagram of %zu bytes - dropped; all %llu receive "
                                      "buffers are in use (constant DiscoveryManager::kMaxReceiveBuffersInUse)",
                                      static_cast<void *>(this), length,
                                      static_cast<unsigned long long>(kMaxReceiveBuffersInUse));
    }
    return buffer;
}

// Lets a queued task keep the manager alive. The deleter gives back the reference taken here
// instead of deleting the object, so each pointer made this way pairs one addRef() with one
// release().
std::shared_ptr<DiscoveryManager> DiscoveryManager::holdReference() {
    addRef();
    return std::shared_ptr<DiscoveryManager>(this, [](DiscoveryManager *manager) { manager->release(); });
}

// Takes over the caller's reference to the buffer and gives it back on every path. It does no
// parsing itself, so the thread that delivers the datagram is soon free again.
void DiscoveryManager::onPacketReceived(uint64_t contextTag, ReferencedBuffer *buffer) {
    if (buffer == nullptr) return;
    if (buffer->length() == 0) {
        // Released by hand, because the owning pointer is only made further down.
        buffer->release();
        DiscoveryLog::warningRepeated("{%p} no data in inbound packet", static_cast<void *>(this));
        return;
    }
    // The task owns both references: a task refused, or dropped unrun when
    // the queue stops, gives them back as it is destroyed.
    std::shared_ptr<ReferencedBuffer> held(buffer, [](ReferencedBuffer *b) { b->release(); });
    // Without a queue the datagram is dropped, and the buffer is released as held goes out of
    // scope.
    if (engineQueue_ != nullptr) {
        engineQueue_->submit("onPacketReceived", [self = holdReference(), contextTag, held] {
            self->dispatchPacket(contextTag, held.get());
        });
    }
}

// Runs as an engine task. The bytes belong to the buffer, which the task lets go when it ends, so
// a handler must copy what it wants to keep.
void DiscoveryManager::dispatchPacket(uint64_t contextTag, ReferencedBuffer *buffer) {
    const uint8_t *bytes = buffer->data();
    const size_t length = static_cast<size_t>(buffer->length());
    switch (contextTag) {
    case kSsdpContext:
        processSsdpDatagram(bytes, length, buffer->senderAddress().data(),
                            static_cast<size_t>(buffer->senderAddress().length()));
        break;
    case kSapContext:
        processSapDatagram(bytes, length);
        break;
    case kCistechContext:
        processCistechDatagram(bytes, length, buffer->senderAddress().data(),
                               static_cast<size_t>(buffer->senderAddress().length()));
        break;
    // Tags come from the startSocket() calls, so a socket with a new tag needs a case here.
    default:
        DiscoveryLog::error("{%p} packet receiver received a packet for an unknown context",
                            static_cast<void *>(this));
        break;
    }
}

// Moves a socket's state change to the engine queue, where it is logged and recorded. The task
// keeps only the pointer to line, so it must be a string that outlives the task, such as a
// literal, and a format with a single %p.
void DiscoveryManager::postStateTask(const char *name, const char *line, int32_t level, bool connected) {
    if (engineQueue_ == nullptr) return;
    engineQueue_->submit(name, [self = holdReference(), line, level, connected] {
        if (level == kLogWarning) {
            DiscoveryLog::warning(line, static_cast<void *>(self.get()));
        } else {
            DiscoveryLog::debug(line, static_cast<void *>(self.get()));
        }
        // One flag serves all the sockets, so it holds the latest event and not the state of each.
        self->receiverConnected_ = connected;
    });
}

void DiscoveryManager::onPacketReceiverConnected(uint64_t) {
    postStateTask("onPacketReceiverConnected", "{%p} packet receiver is connected", kLogDebug, true);
}

void DiscoveryManager::onPacketReceiverConnectFailed(uint64_t, const char *) {
    postStateTask("onPacketReceiverConnectFailed", "{%p} packet receiver connection failed", kLogWarning, false);
}

void DiscoveryManager::onPacketReceiverDisconnected(uint64_t) {
    postStateTask("onPacketReceiverDisconnected", "{%p} packet receiver disconnected", kLogDebug, false);
}

// Tells whether a table may grow. A full table is logged at most once per pause, with the time
// kept by the caller for each table; a negative time means no warning was given yet.
bool DiscoveryManager::roomFor(size_t size, size_t cap, const char *table, int64_t &lastWarningMs, int64_t now) {
    if (size < cap) return true;
    if (lastWarningMs < 0 || now - lastWarningMs >= kTableFullWarningPauseMs) {
        lastWarningMs = now;
        DiscoveryLog::warning("{%p} %s table is full (%zu entries) - new entries are ignored",
                              static_cast<void *>(this), table, cap);
    }
    return false;
}

// Adds an asset or renews a known one, then tells the listener which it was. The caller holds
// mutex_ during the call, as the Cistech handler does.
void DiscoveryManager::putAsset(AssetSource source, const std::string &key,
                                const ConfigurationObjects::TalkgroupAsset &asset, int64_t expiresAtMs) {
    auto found = assets_.find(key);
    const bool isNew = found == assets_.end();
    if (isNew) {
        // Only new keys are held to the limit, so known assets are still renewed when the table is
        // full.
        if (!roomFor(assets_.size(), kMaxAssets, "asset", lastAssetsFullMs_, nowMs())) return;
        found = assets_.emplace(key, AssetEntry()).first;
        // Assets from other sources keep an empty hosting id, so the loss of a service never
        // removes them.
        if (source == AssetSource::vennoril) found->second.hostingServiceId = asset.owner;
    }
    AssetEntry &entry = found->second;
    // A Cistech asset keeps what it was made with; documents replace theirs.
    if (isNew || source != AssetSource::cistech) {
        entry.asset.owner = asset.owner;
        entry.asset.group = asset.group;
        // Kept as text so that a later report of the loss can pass on the same description.
        entry.json = asset.group.serialize(-1);
    }
    // Each repeat moves the expiry on, which keeps an announced asset alive. For a known Cistech
    // asset nothing else changes.
    entry.expiresAtMs = expiresAtMs;
    if (isNew) {
        DiscoveryLog::debugRepeated("{%p} discovered asset [%s]", static_cast<void *>(this),
                                    Utils::logSafe(key).c_str());
        // Both pointers lead into the table entry, so a listener must copy what it wants to keep.
        if (listener_ != nullptr) listener_->onGroupAssetDiscovered(entry.asset.group.id.c_str(), entry.json.c_str());
    } else {
        DiscoveryLog::debugRepeated("{%p} rediscovered asset [%s]", static_cast<void *>(this),
                                    Utils::logSafe(key).c_str());
        if (listener_ != nullptr) {
            listener_->onGroupAssetRediscovered(entry.asset.group.id.c_str(), entry.json.c_str());
        }
    }
}

void DiscoveryManager::removeAssetsOfService(const std::string &serviceId) {
    // An empty id must end here, since it would match every asset that has no hosting service.
    if (serviceId.empty() || assets_.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto it = assets_.begin(); it != assets_.end();) {
        // Ids are matched without regard to case, so a service whose id is written in other
        // letters still finds its assets.
        if (strcasecmp(it->second.hostingServiceId.c_str(), serviceId.c_str()) != 0) {
            ++it;
            continue;
        }
        DiscoveryLog::warningRepeated("asset '%s' has removed due to it's hosting service being removed",
                                      Utils::logSafe(it->first).c_str());
        if (listener_ != nullptr) {
            listener_->onGroupAssetUndiscovered(it->second.asset.group.id.c_str(), it->second.json.c_str());
        }
        // The entry is gone after this, so the log line and the report come first; erase() gives
        // the next position to go on from.
        it = assets_.erase(it);
    }
}

// Removes the entries whose time has come: at now = 5000 an expiry of 5000 goes and 5001 stays.
// The line must take a %s for the key and a %lld for the difference, in that order.
template <class Entry, class Report>
void DiscoveryManager::expireEntries(std::map<std::string, Entry> &table, int64_t now, const char *line,
                                     Report report) {
    for (auto it = table.begin(); it != table.end();) {
        // Unsigned, so that -1 never expires.
        if (static_cast<uint64_t>(now) < static_cast<uint64_t>(it->second.expiresAtMs)) {
            ++it;
            continue;
        }
        // The tables hold what strangers announced: a flood ages out as one.
        DiscoveryLog::warningRepeated(line, Utils::logSafe(it->first).c_str(),
                                      static_cast<long long>(it->second.expiresAtMs - now));
        // Called while the entry still exists. The report may change other tables, as the one for
        // services removes assets, but not this one, or the loop would lose its place.
        report(it->first, it->second);
        it = table.erase(it);
    }
}

// Reads the clock once, so that all tables are judged by the same moment. Services are aged before
// assets: those dropped with their service have left the table when the asset pass runs, and are
// reported once.
void DiscoveryManager::performHouseKeeping() {
    const int64_t now = nowMs();
    deleteFinishedRetrievers();
    std::vector<std::string> dueLines;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // A service that goes takes its assets with it.
        expireEntries(services_, now, "service '%s' has disappeared (diff=%lld)",
                      [this](const std::string &id, const ServiceEntry &) { removeAssetsOfService(id); });
        expireEntries(assets_, now, "asset '%s' has disappeared (diff=%lld)",
                      [this](const std::string &, const AssetEntry &entry) {
                          if (listener_ != nullptr) {
                              listener_->onGroupAssetUndiscovered(entry.asset.group.id.c_str(), entry.json.c_str());
                          }
                      });
        expireEntries(discoveredGroups_, now, "group '%s' has disappeared (diff=%lld)",
                      [this](const std::string &, const DiscoveredGroupEntry &entry) {
                          if (listener_ != nullptr) {
                              listener_->onGroupUndiscovered(entry.group.id.c_str(), entry.json.c_str());
                          }
                      });
        for (auto &advert : advertisedGroups_) {
            AdvertRecord &record = advert.second;
            // An interval of 0 turns this kind of advert off.
            if (record.sapIntervalMs != 0 && now >= record.nextSapAdvertMs) {
                // Counted from now and not from the missed time, so a pass that comes several
                // intervals late sends one advert instead of catching up.
                record.nextSapAdvertMs =
                    now + static_cast<int64_t>(randomizedAdvertisingInterval(static_cast<uint64_t>(record.sapIntervalMs)));
                // Only the text is made under the lock; the lines are collected and sent together
                // later.
                dueLines.push_back(groupLine(advert.first, record.type, record.rxAddress, record.rxPort,
                                             record.txAddress, record.txPort));
            }
            if (record.ssdpIntervalMs != 0 && now >= record.nextSsdpAdvertMs) {
                record.nextSsdpAdvertMs = now + static_cast<int64_t>(randomizedAdvertisingInterval(
                                                    static_cast<uint64_t>(record.ssdpIntervalMs)));
                DiscoveryLog::debug("advertising group %s on ssdp", Utils::logSafe(advert.first).c_str());
            }
        }
    }
    // Sent after the block has released mutex_, so that network work does not hold up other users
    // of the tables.
    if (!dueLines.empty()) sendSapAdvert(dueLines);
}

// This count and those below take the lock because a table may be changed on another thread
// meanwhile; the result can be out of date once it is returned.
size_t DiscoveryManager::assetCount() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return assets_.size();
}

size_t DiscoveryManager::discoveredGroupCount() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return discoveredGroups_.size();
}

size_t DiscoveryManager::serviceCount() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return services_.size();
}

size_t DiscoveryManager::advertCount() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return advertisedGroups_.size();
}

size_t DiscoveryManager::requestsInFlight() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return inFlightRetrievers_.size();
}

size_t DiscoveryManager::peakRequestsInFlight() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return peakInFlight_;
}
