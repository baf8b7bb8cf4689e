#include "net/udp_socket_connection.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/i_logger.h"
#include "foundation/network_utils.h"
#include "foundation/system_monotonic_clock.h"
#include "foundation/tagged_log.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "media/i_pooled_object.h"
#include "media/i_pooled_packet.h"
#include "media/referenced_buffer.h"
#include "net/i_packet_receiver.h"
#include "net/udp_port_holder.h"
#include "platform/platform.h"
#include "shared/crypto_random.h"

namespace {

// Dropped datagrams are logged at most once per interval, whatever their rate.
constexpr int64_t kDropLogIntervalMs = 30000;
constexpr size_t kSenderAddressBytes = 128;

unsigned long lastError() { return static_cast<unsigned long>(errno); }

bool setIntOption(int socket, int level, int option, int value) {
    return setsockopt(socket, level, option, &value, sizeof(value)) == 0;
}

}  // namespace

std::atomic<uint64_t> UdpSocketConnection::processStaleDatagrams_{0};

UdpSocketConnection::UdpSocketConnection(const char *name, int32_t referencedBufferMode, IPacketReceiver *receiver,
                                         uint64_t contextTag)
    : IDatagramSocketConnection(name, referencedBufferMode, receiver, contextTag) {
    setObjectName("udp.");
}

UdpSocketConnection::~UdpSocketConnection() {
    stop();
    clearQueue();
}

uint32_t UdpSocketConnection::random32() {
    // Only spreads time-outs and pauses so that many connections do not act
    // in step; nothing secret rests on it, so a cheap generator per thread,
    // seeded once from the crypto source, serves instead of a crypto draw at
    // every poll time-out.
    thread_local uint64_t state = (static_cast<uint64_t>(Crypto::random32()) << 32 | Crypto::random32()) | 1;
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state >> 32);
}

bool UdpSocketConnection::isMulticastRx() const {
    return rxAddressType_ == Utils::kAddressIpv4Multicast || rxAddressType_ == Utils::kAddressIpv6Multicast;
}

int UdpSocketConnection::rxSocket() { return rxSocket_.socket; }
int UdpSocketConnection::txSocket() { return txSocket_.socket; }

bool UdpSocketConnection::start() {
    if (running_) {
        return true;
    }
    ILogger *log = processLog();
    restartRequested_ = false;
    sendFailureCount_ = 0;
    if (log) {
        log->debug(objectName_, "starting rx=%s:%d, tx=%s:%d", rxAddress_.c_str(), rxPort_, txAddress_.c_str(),
                   txPort_);
    }
    std::string problem;
    bool lasting = false;
    if (!resolveAddresses(problem, lasting)) {
        // A setting, not a fault of the process: the owner hears it through
        // startFailure() and decides whether to try again.
        if (log) log->error(objectName_, "cannot start - %s", problem.c_str());
        return failStart(std::move(problem), lasting);
    }
    running_ = true;
    // The loop of the caller's network namespace serves this connection;
    // no thread and no wake-up socket (which would take a port) of its own.
    loop_ = UdpEventLoop::acquire();
    if (loop_ == nullptr) {
        // No fault of this connection's settings: the loop's thread (which
        // the loop names) or its descriptors cannot be had, as for every
        // connection started meanwhile, so one line a window.
        const int error = errno;
        logRepeatedLine(processLineThrottle(), processThrottleNowMs, kLogError, "UdpSocketConnection",
                        "%s cannot start - no socket loop can run (%s)", objectName_, strerror(error));
        running_ = false;
        return failStart(std::string("no socket loop can run (") + strerror(error) + ")", false);
    }
    claimedRxPort_ = static_cast<uint16_t>(rxPort_ > 0 && rxPort_ < 65536 ? rxPort_ : 0);
    UdpPortHolder::claimPort(claimedRxPort_);
    loop_->runAndWait([this] { beginOnLoop(); });
    return true;
}

bool UdpSocketConnection::resolveAddresses(std::string &problem, bool &lasting) {
    lasting = true;
    txSocketAddressLength_ = 0;
    // The receive address names the family; a connection that only sends
    // takes its target's.
    family_ = Utils::addressFamilyOf(rxAddress_.c_str());
    if (family_ == -1 && !rxAddress_.empty()) {
        problem = "the receive address '" + Utils::logSafe(rxAddress_) + "' is not an IP address";
        return false;
    }
    if (family_ == -1) family_ = Utils::addressFamilyOf(txAddress_.c_str());
    if (family_ == -1) {
        problem = txAddress_.empty() ? std::string("it has neither a receive nor a transmit address")
                                     : "it has no receive address, and the transmit address '" +
                                           Utils::logSafe(txAddress_) + "' is not an IP address";
        return false;
    }
    for (AdditionalTxAddress &extra : additionalTxAddresses_) {
        extra.socketAddressLength = 0;
        const std::string named = "the additional transmit address '" + Utils::logSafe(extra.address) + "' port " +
                                  std::to_string(extra.port);
        if (extra.address.empty() || extra.port <= 0) {
            problem = named + " is incomplete";
            return false;
        }
        if (Utils::addressFamilyOf(extra.address.c_str()) != family_) {
            problem = named + " is not an IP address of the receive address's family";
            return false;
        }
        const int32_t length = Utils::makeSocketAddress(extra.address.c_str(), extra.port,
                                                        reinterpret_cast<sockaddr *>(&extra.socketAddress), family_);
        if (length <= 0) {
            problem = named + " is not an IP address";
            return false;
        }
        extra.socketAddressLength = length;
    }
    if (!txAddress_.empty() && txPort_ > 0) {
        // A literal of the other family can never do; a host name that did
        // not resolve may resolve later.
        const int32_t txFamily = Utils::addressFamilyOf(txAddress_.c_str());
        if (txFamily != -1 && txFamily != family_) {
            problem = "the transmit address '" + Utils::logSafe(txAddress_) + "' is not of the receive address's family";
            return false;
        }
        txTargetText_ = Utils::logSafe(txAddress_) + ":" + std::to_string(txPort_);
        txSocketAddressLength_ = Utils::makeSocketAddress(txAddress_.c_str(), txPort_,
                                                          reinterpret_cast<sockaddr *>(&txSocketAddress_), family_);
        if (txSocketAddressLength_ <= 0) {
            txSocketAddressLength_ = 0;
            problem = "the transmit address '" + Utils::logSafe(txAddress_) + "' did not resolve";
            lasting = false;
            return false;
        }
    }
    rxAddressType_ = Utils::classifyAddress(rxAddress_.c_str());
    txAddressType_ = Utils::classifyAddress(txAddress_.c_str());
    return true;
}

bool UdpSocketConnection::stop() {
    ILogger *log = processLog();
    if (running_.exchange(false)) {
        // The loop ends the cycle; sockets are closed there, so no callback
        // of the loop ever uses a closed (or reused) descriptor.
        if (log) log->debug(objectName_, "sent kill packet");
        loop_->runAndWait([this] { finishOnLoop(); });
        UdpEventLoop::release(loop_);
        loop_ = nullptr;
        UdpPortHolder::unclaimPort(claimedRxPort_);
        claimedRxPort_ = 0;
    }
    return true;
}

void UdpSocketConnection::closeSockets() {
    if (rxSocket_.isValid() && isMulticastRx()) {
        internalLeaveMcGroup();
    }
    if (rxWatched_) {
        loop_->unwatch(rxSocket_.socket);
        rxWatched_ = false;
    }
    if (loop_ != nullptr) loop_->unwatchInterfaces(this);
    UdpPortHolder::forgetSocket(rxSocket_.socket);
    UdpPortHolder::forgetSocket(txSocket_.socket);
    UdpPortHolder::unclaimPort(claimedTxPort_);
    claimedTxPort_ = 0;
    rxSocket_.close();
    std::lock_guard<std::mutex> transmit(txLock_);
    directSendOpen_ = false;
    if (txWatchKey_ != 0) {
        loop_->unwatch(txSocket_.socket);
        txWatchKey_ = 0;
    }
    txSocket_.close();
    txConnected_ = false;
}

void UdpSocketConnection::beginOnLoop() {
    ILogger *log = processLog();
    if (log) log->debug(objectName_, "{%p} starting reader", static_cast<void *>(this));
    closeSockets();
    // backoff grows by 1500 ms with each failed opening up to 30000 ms and
    // starts again at 0 once an opening succeeds.
    backoff_ = 0;
    rxBroadcast_ = family_ == AF_INET && rxAddress_ == "255.255.255.255";
    txBroadcast_ = family_ == AF_INET && txAddress_ == "255.255.255.255";
    enterCycle(0);
}

void UdpSocketConnection::finishOnLoop() {
    ILogger *log = processLog();
    loop_->cancelTimer(this);
    if (phase_ == Phase::connected) {
        if (log) log->debug(objectName_, "{%p} not running - exiting read loop", static_cast<void *>(this));
        stopSending();
        if (receiver_) receiver_->onPacketReceiverDisconnected(contextTag_);
    }
    phase_ = Phase::idle;
    stopSending();
    if (receiver_) receiver_->onPacketReceiverDisconnected(contextTag_);
    if (log) log->debug(objectName_, "{%p} done", static_cast<void *>(this));
    closeSockets();
}

void UdpSocketConnection::enterCycle(int32_t pauseMs) {
    closeSockets();
    stopSending();
    phase_ = Phase::pausing;
    int64_t dueMs = Utils::steadyNowMs();
    if (pauseMs > 0) {
        if (ILogger *log = processLog()) {
            log->debug(objectName_, "{%p} pause for %ld before connection", static_cast<void *>(this),
                       static_cast<long>(pauseMs));
        }
        if (pauseClock_ != nullptr) {
            pauseClock_->sleepUntilNs(pauseClock_->nowNs() + static_cast<int64_t>(pauseMs) * 1000000LL);
        } else {
            dueMs += pauseMs;
        }
    }
    // Even without a pause the opening waits for the loop's next pass, so a
    // string of failures never nests and other connections are served between.
    loop_->setTimer(this, dueMs);
}

void UdpSocketConnection::onLoopTimer() {
    if (!running_) return;
    if (phase_ == Phase::pausing) {
        tryOpening();
    } else if (phase_ == Phase::connected) {
        onQuietTimeout();
    }
}

void UdpSocketConnection::tryOpening() {
    ILogger *log = processLog();
    if (log) log->debug(objectName_, "{%p} trying connection", static_cast<void *>(this));
    std::string failure;
    if (!openSockets(failure)) {
        backoff_ = std::min(backoff_ + kPauseStepMs, kMaxPauseMs);
        if (receiver_) receiver_->onPacketReceiverConnectFailed(contextTag_, failure.c_str());
        // The receiver may have stopped the connection.
        if (running_ && phase_ == Phase::pausing) enterCycle(backoff_);
        return;
    }
    backoff_ = 0;
    pollSecs_ = computePollSecs();
    phase_ = Phase::connected;
    lastActivityMs_ = Utils::steadyNowMs();
    if (loop_->watch(rxSocket_.socket, EPOLLIN, this) == 0) {
        if (log) log->debug(objectName_, "{%p} select() failed - exiting read loop, errno=%lu",
                            static_cast<void *>(this), lastError());
        if (receiver_) receiver_->onPacketReceiverConnected(contextTag_);
        if (running_ && phase_ == Phase::connected) exitReadLoop(errorPause());
        return;
    }
    rxWatched_ = true;
    if (receiver_) receiver_->onPacketReceiverConnected(contextTag_);
    if (!running_ || phase_ != Phase::connected) return;
    if (!txAddress_.empty() && txPort_ > 0 && !openSending()) {
        if (log) log->debug(objectName_, "{%p} select() failed - exiting read loop, errno=%lu",
                            static_cast<void *>(this), lastError());
        exitReadLoop(errorPause());
        return;
    }
    if (!running_ || phase_ != Phase::connected) return;
    watchInterfaceChanges();
    planQuietWait(lastActivityMs_);
}

bool UdpSocketConnection::openSending() {
    ILogger *log = processLog();
    if (log) log->debug(objectName_, "{%p} starting sender", static_cast<void *>(this));
    sending_ = true;
    {
        std::lock_guard<std::mutex> transmit(txLock_);
        sendFailureCount_ = 0;
        // Watched without events until something waits for room; a one-shot
        // report, so a pending socket error wakes the loop at most once.
        txWatchKey_ = loop_->watch(txSocket_.socket, EPOLLONESHOT, this);
        // Without the loop's writable reports a queued item could wait for
        // ever.
        if (txWatchKey_ == 0) return false;
        directSendOpen_ = true;
    }
    // Items queued before the connection came up go out now.
    flushQueue();
    return true;
}

void UdpSocketConnection::stopSending() {
    {
        std::lock_guard<std::mutex> transmit(txLock_);
        directSendOpen_ = false;
    }
    if (!sending_) return;
    sending_ = false;
    // Items taken to send that now never go: the receiver counts them.
    reportSendFailures(clearQueue());
    if (ILogger *log = processLog()) log->debug(objectName_, "{%p} sender ended", static_cast<void *>(this));
}

void UdpSocketConnection::exitReadLoop(int32_t pauseMs) {
    loop_->cancelTimer(this);
    phase_ = Phase::pausing;
    stopSending();
    if (receiver_) receiver_->onPacketReceiverDisconnected(contextTag_);
    if (running_ && phase_ == Phase::pausing) enterCycle(pauseMs);
}

int32_t UdpSocketConnection::errorPause() { return static_cast<int32_t>(100 + random32() % 1500); }

bool UdpSocketConnection::openSockets(std::string &failure) {
    ILogger *log = processLog();
    void *self = static_cast<void *>(this);
    auto fail = [&](const char *logText, const char *text) {
        const int error = errno;
        if (log && logText) log->error(objectName_, logText, self, static_cast<unsigned long>(error));
        failure = std::string(text) + " (" + strerror(error) + ")";
        return false;
    };
    txConnected_ = false;
    rxSocket_ = SocketHandle(socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!rxSocket_.isValid()) return fail("{%p} socket(RX) failed, errno=%lu", "socket() failed");
    txSocket_ = SocketHandle(socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!txSocket_.isValid()) return fail("{%p} socket(TX) failed, errno=%lu", "socket() failed");
    if (!chooseTransmitSourcePort()) {
        return fail("{%p} setsockopt(SO_REUSEADDR) failed, errno=%lu", "setsockopt(SO_REUSEADDR) failed");
    }
    const int rx = rxSocket_.socket;
    const int tx = txSocket_.socket;
    UdpPortHolder::noteSocket(rx, std::string(objectName_) + " receive socket");
    UdpPortHolder::noteSocket(tx, std::string(objectName_) + " transmit socket");
    rxSizer_.reset();
    if (maxReceiveWaitMs_ > 0 && receiveBufferLeastDatagrams_ > 0) {
        rxSizer_.emplace(receiveBufferLeastDatagrams_, maxReceiveWaitMs_);
        rxWindowEndMs_ = Utils::steadyNowMs() + rxSizer_->windowMs();
        rxWindowDatagrams_ = 0;
        rxDropsSeen_ = 0;
        rxStaleSeen_ = staleDatagrams_.load(std::memory_order_relaxed);
        rxTruesize_ = ReceiveBufferSizer::kAssumedTruesizeBytes;
        setReceiveBuffer(rxSizer_->initialBytes());
    } else if (receiveBufferBytes_ > 0) {
        setReceiveBuffer(receiveBufferBytes_);
    }
    // Without the kernel's receive times every datagram counts as read as
    // it came; the wait bound then starts at the read. The same holds for a
    // moment after the first socket on the host asks for them: the kernel
    // turns its stamps on in a deferred work item, and what it receives
    // before then is stamped when it is read.
    if (maxReceiveWaitMs_ > 0 && !setIntOption(rx, SOL_SOCKET, SO_TIMESTAMPNS, 1) && log) {
        log->warning(objectName_, "{%p} setsockopt(SO_TIMESTAMPNS) failed, errno=%lu", self, lastError());
    }
    if (rxBroadcast_ && !setIntOption(rx, SOL_SOCKET, SO_BROADCAST, 1)) {
        return fail("{%p} setsockopt(SO_BROADCAST(rx)) failed, errno=%lu", "setsockopt(SO_BROADCAST) failed");
    }
    if (txBroadcast_ && !setIntOption(tx, SOL_SOCKET, SO_BROADCAST, 1)) {
        return fail("{%p} setsockopt(SO_BROADCAST(tx)) failed, errno=%lu", "setsockopt(SO_BROADCAST) failed");
    }
    if (!setIntOption(rx, SOL_SOCKET, SO_REUSEADDR, 1)) {
        return fail("{%p} setsockopt(SO_REUSEADDR) failed, errno=%lu", "setsockopt(SO_REUSEADDR) failed");
    }
    if (ttl_ > 0) {
        if (txAddressType_ == Utils::kAddressIpv4Multicast || txAddressType_ == Utils::kAddressIpv6Multicast) {
            if (log) log->debug(objectName_, "{%p} setsockopt(IP_MULTICAST_TTL %d)", self, ttl_);
            bool ok = txAddressType_ == Utils::kAddressIpv4Multicast
                          ? setIntOption(tx, IPPROTO_IP, IP_MULTICAST_TTL, ttl_)
                          : setIntOption(tx, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, ttl_);
            if (!ok) {
                return fail("{%p} setsockopt(IP_MULTICAST_TTL) failed, errno=%lu",
                            "setsockopt(IP_MULTICAST_TTL) failed");
            }
        } else {
            if (log) log->debug(objectName_, "{%p} setsockopt(IP_TTL %d)", self, ttl_);
            bool ok = family_ == AF_INET ? setIntOption(tx, IPPROTO_IP, IP_TTL, ttl_)
                                         : setIntOption(tx, IPPROTO_IPV6, IPV6_UNICAST_HOPS, ttl_);
            if (!ok) return fail("{%p} setsockopt(IP_TTL) failed, errno=%lu", "setsockopt(IP_TTL) failed");
        }
    }
    interfaceAddressText_.clear();
    memset(&interfaceAddress_, 0, sizeof(interfaceAddress_));
    if (!Utils::getNetworkInterfaceAddress(interfaceName_.c_str(), family_, interfaceAddressText_) ||
        Utils::makeSocketAddress(interfaceAddressText_.c_str(), 0, reinterpret_cast<sockaddr *>(&interfaceAddress_),
                                 family_) <= 0) {
        if (log) {
            log->error(objectName_, "{%p} getFirstIpForNicByName('%s', %d) failed, errno=%lu", self,
                       interfaceName_.c_str(), family_, lastError());
        }
        failure = "the interface '" + Utils::logSafe(interfaceName_) + "' has no " +
                  (family_ == AF_INET ? "IPv4" : "IPv6") + " address";
        return false;
    }
    sockaddr_storage bindAddress{};
    const bool anyAddress = rxAddressType_ == Utils::kAddressIpv4Multicast || rxBroadcast_ ||
                            rxAddressType_ == Utils::kAddressIpv6Multicast;
    if (family_ == AF_INET) {
        sockaddr_in *address = reinterpret_cast<sockaddr_in *>(&bindAddress);
        address->sin_family = AF_INET;
        address->sin_port = htons(static_cast<uint16_t>(rxPort_ > 0 ? rxPort_ : 0));
        address->sin_addr = anyAddress ? in_addr{htonl(INADDR_ANY)}
                                       : reinterpret_cast<sockaddr_in *>(&interfaceAddress_)->sin_addr;
    } else {
        sockaddr_in6 *address = reinterpret_cast<sockaddr_in6 *>(&bindAddress);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons(static_cast<uint16_t>(rxPort_ > 0 ? rxPort_ : 0));
        address->sin6_addr = anyAddress ? in6addr_any : reinterpret_cast<sockaddr_in6 *>(&interfaceAddress_)->sin6_addr;
        if (!anyAddress) {
            address->sin6_scope_id = reinterpret_cast<sockaddr_in6 *>(&interfaceAddress_)->sin6_scope_id;
        }
    }
    socklen_t bindLength = family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (bind(rx, reinterpret_cast<sockaddr *>(&bindAddress), bindLength) != 0) {
        const int bindError = errno;
        fail("{%p} bind(RX) failed, errno=%lu", "bind() failed");
        if (bindError == EADDRINUSE && log) {
            log->error(objectName_, "{%p} receive port %d is in use: %s", self, rxPort_,
                       UdpPortHolder::describe(family_, static_cast<uint16_t>(rxPort_)).c_str());
        }
        return false;
    }

    if (isMulticastRx()) {
        if (family_ == AF_INET) {
            in_addr interfaceV4 = reinterpret_cast<sockaddr_in *>(&interfaceAddress_)->sin_addr;
            if (setsockopt(rx, IPPROTO_IP, IP_MULTICAST_IF, &interfaceV4, sizeof(interfaceV4)) != 0) {
                return fail("{%p} v4 setsockopt(IP_MULTICAST_IF.RX) failed, errno=%lu",
                            "setsockopt(IP_MULTICAST_IF.RX) failed");
            }
            if (setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &interfaceV4, sizeof(interfaceV4)) != 0) {
                return fail("{%p} v4 setsockopt(IP_MULTICAST_IF.TX) failed, errno=%lu",
                            "setsockopt(IP_MULTICAST_IF.TX) failed");
            }
            membershipV4_.imr_interface = interfaceV4;
            inet_pton(AF_INET, rxAddress_.c_str(), &membershipV4_.imr_multiaddr);
        } else {
            unsigned int index = if_nametoindex(interfaceName_.c_str());
            if (setsockopt(rx, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) != 0) {
                return fail("{%p} v6 setsockopt(IP_MULTICAST_IF.RX) failed, errno=%lu",
                            "setsockopt(IP_MULTICAST_IF.RX) failed");
            }
            if (setsockopt(tx, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) != 0) {
                return fail("{%p} v6 setsockopt(IP_MULTICAST_IF.TX) failed, errno=%lu",
                            "setsockopt(IP_MULTICAST_IF.TX) failed");
            }
            membershipV6_.ipv6mr_interface = index;
            inet_pton(AF_INET6, rxAddress_.c_str(), &membershipV6_.ipv6mr_multiaddr);
        }
        if (!internalJoinMcGroup()) {
            return fail("{%p} internalJoinMcGroup() failed, errno=%lu", "setsockopt(IP_ADD_MEMBERSHIP) failed");
        }
    }
    if (rxAddressType_ == Utils::kAddressIpv4Multicast) {
        // Without this a socket bound to the any-address hears every group
        // joined on the host for its port, not only its own.
        if (!setIntOption(rx, IPPROTO_IP, IP_MULTICAST_ALL, 0)) {
            return fail("{%p} v4 setsockopt(IP_MULTICAST_ALL) failed, errno=%lu",
                        "setsockopt(IP_MULTICAST_ALL) failed");
        }
        unsigned char loop = 0;
        if (setsockopt(rx, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
            return fail("{%p} v4 setsockopt(IP_MULTICAST_LOOP) failed, errno=%lu",
                        "setsockopt(IP_MULTICAST_LOOP) failed");
        }
        if (!setIntOption(rx, IPPROTO_IP, IP_PKTINFO, 1)) {
            return fail("{%p} v4 setsockopt(IP_PKTINFO) failed, errno=%lu", "setsockopt(IP_PKTINFO) failed");
        }
    } else if (rxAddressType_ == Utils::kAddressIpv6Multicast) {
        if (!setIntOption(rx, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 0)) {
            return fail("{%p} v6 setsockopt(IP_MULTICAST_LOOP) failed, errno=%lu",
                        "setsockopt(IP_MULTICAST_LOOP) failed");
        }
        if (!setIntOption(rx, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)) {
            return fail("{%p} v6 setsockopt(IP_PKTINFO) failed, errno=%lu", "setsockopt(IP_PKTINFO) failed");
        }
    }
    // Connected only now: connect() fixes the source address, which must come
    // from the multicast interface chosen above, or datagrams leave with
    // another interface's address and the own-traffic check cannot see them.
    txConnected_ = txSocketAddressLength_ > 0 &&
                   connect(tx, reinterpret_cast<sockaddr *>(&txSocketAddress_),
                           static_cast<socklen_t>(txSocketAddressLength_)) == 0;
    Utils::setSocketQos(tx, txPriority_);
    lastJoinMs_ = Utils::steadyNowMs();
    return true;
}

bool UdpSocketConnection::chooseTransmitSourcePort() {
    // The transmit socket draws an ephemeral source port, the range many
    // deployments also put receive ports in. SO_REUSEADDR on it lets a group
    // whose receive port it drew still bind that port (the receive socket
    // sets it too; a connected socket takes only its peer's datagrams). The
    // draw is bound here, before connect, and redrawn while it hits a port a
    // started connection receives on or another transmit socket sends from.
    if (!setIntOption(txSocket_.socket, SOL_SOCKET, SO_REUSEADDR, 1)) return false;
    if (txSocketAddressLength_ <= 0) return true;
    constexpr int kDraws = 16;
    for (int draw = 0; draw < kDraws; ++draw) {
        sockaddr_storage any{};
        any.ss_family = static_cast<sa_family_t>(family_);
        const socklen_t length = family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (bind(txSocket_.socket, reinterpret_cast<sockaddr *>(&any), length) != 0) return true;
        const uint16_t port = ntohs(txSocket_.localPort());
        if (!UdpPortHolder::isClaimed(port) || draw == kDraws - 1) {
            UdpPortHolder::claimPort(port);
            claimedTxPort_ = port;
            return true;
        }
        txSocket_ = SocketHandle(socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!txSocket_.isValid() || !setIntOption(txSocket_.socket, SOL_SOCKET, SO_REUSEADDR, 1)) return false;
    }
    return true;
}

int32_t UdpSocketConnection::computePollSecs() {
    ILogger *log = processLog();
    int32_t secs;
    const char *format;
    if (!isMulticastRx()) {
        secs = 30;
        format = "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds due to unicast operation";
    } else if (multicastRejoinSecs_ > 5) {
        secs = multicastRejoinSecs_ - 1;
        format = "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds based on multicast rejoin";
    } else {
        secs = 5;
        format = "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds due to multicast rejoin being too "
                 "short";
    }
    if (log) {
        log->debug(objectName_, format, static_cast<void *>(this), rxAddress_.c_str(), rxPort_, txAddress_.c_str(),
                   txPort_, secs);
    }
    secs += static_cast<int32_t>(random32() % static_cast<uint32_t>(secs / 2));
    if (log) log->debug(objectName_, "{%p} selectSecs finalized to %d seconds", static_cast<void *>(this), secs);
    return secs;
}

int64_t UdpSocketConnection::nextTimerMs() {
    if (!running_) return -1;
    int64_t due = -1;
    loop_->runAndWait([&] { due = loop_->timerOf(this); });
    return due;
}

int32_t UdpSocketConnection::rejoinDueSecs(int32_t rejoinSecs, uint32_t drawn) {
    return rejoinSecs + static_cast<int32_t>(drawn % static_cast<uint32_t>(std::max(rejoinSecs / 2, 1)));
}

int UdpSocketConnection::quietWaitsUntilRejoin(int64_t waitStartMs, int64_t lastJoinMs, int32_t pollSecs,
                                               int32_t rejoinSecs, const std::function<uint32_t()> &draw) {
    // Every wait brings the time-out a poll time further from the last join,
    // and no period drawn exceeds one and a half rejoin periods, so this ends
    // after a few waits.
    const int64_t pollMs = static_cast<int64_t>(std::max(pollSecs, 1)) * 1000;
    for (int waits = 1;; ++waits) {
        const int64_t timeoutMs = waitStartMs + waits * pollMs;
        if (timeoutMs - lastJoinMs >= static_cast<int64_t>(rejoinDueSecs(rejoinSecs, draw())) * 1000) return waits;
    }
}

void UdpSocketConnection::planQuietWait(int64_t waitStartMs) {
    lastActivityMs_ = waitStartMs;
    quietPlanned_ = false;
    // Only a quiet multicast connection has anything to do at a poll
    // time-out (its rejoin). The time-outs before the one that rejoins only
    // draw their period and wait again, so they are drawn now and the loop
    // wakes once per rejoin; between rejoins the membership is left to the
    // kernel.
    if (!isMulticastRx() || multicastRejoinSecs_ <= 0) return;
    quietPlanWaits_ = quietWaitsUntilRejoin(waitStartMs, lastJoinMs_, pollSecs_, multicastRejoinSecs_,
                                            [this] { return random32(); });
    quietPlanned_ = true;
    loop_->setTimer(this, waitStartMs + static_cast<int64_t>(quietPlanWaits_) * pollSecs_ * 1000);
}

void UdpSocketConnection::noteActivity(int64_t now) {
    lastActivityMs_ = now;
    if (!quietPlanned_) return;
    quietPlanned_ = false;
    // A plan over several waits skipped time-outs that counted from its
    // start; after this datagram the first time-out is a wait from here,
    // possibly before the planned one. A plan over one wait ends no later,
    // and its time-out finds the datagram and waits again from it (later
    // datagrams cost no timer change).
    if (quietPlanWaits_ > 1) loop_->setTimer(this, now + static_cast<int64_t>(pollSecs_) * 1000);
}

bool UdpSocketConnection::rejoinMcGroup(int64_t now) {
    internalLeaveMcGroup();
    if (!internalJoinMcGroup()) {
        if (ILogger *log = processLog()) {
            log->warning(objectName_, "{%p} internalRejoinMcGroup() failed - exiting read loop, errno=%lu",
                         static_cast<void *>(this), lastError());
        }
        exitReadLoop(errorPause());
        return false;
    }
    lastJoinMs_ = now;
    return true;
}

void UdpSocketConnection::onQuietTimeout() {
    const int64_t now = Utils::steadyNowMs();
    if (quietPlanned_) {
        // Quiet since the plan: this is the time-out that found its rejoin
        // due.
        if (!rejoinMcGroup(now)) return;
        periodicRejoins_.fetch_add(1);
        planQuietWait(now);
        return;
    }
    if (now - lastActivityMs_ < static_cast<int64_t>(pollSecs_) * 1000) {
        // Datagrams came: the wait runs from the last one.
        planQuietWait(lastActivityMs_);
        return;
    }
    // Quiet for a whole wait since the last datagram: a time-out.
    if (now - lastJoinMs_ >= static_cast<int64_t>(rejoinDueSecs(multicastRejoinSecs_, random32())) * 1000) {
        if (!rejoinMcGroup(now)) return;
        periodicRejoins_.fetch_add(1);
    }
    planQuietWait(now);
}

void UdpSocketConnection::watchInterfaceChanges() {
    if (!isMulticastRx() || !rxEnabled_) return;
    interfaceIndex_ = family_ == AF_INET6 ? static_cast<int>(membershipV6_.ipv6mr_interface)
                                          : static_cast<int>(if_nametoindex(interfaceName_.c_str()));
    // Without the watch the periodic rejoin still renews the membership.
    (void)loop_->watchInterfaces(this);
}

void UdpSocketConnection::onLoopInterfaceChange(int index) {
    if (!running_ || phase_ != Phase::connected || !isMulticastRx()) return;
    if (index != 0 && interfaceIndex_ != 0 && index != interfaceIndex_) return;
    // The membership may have gone with the interface's state or address: it
    // is asked for again now, not at the next periodic rejoin. A join the
    // changed interface refuses reopens the connection, which looks the
    // interface up anew.
    interfaceRejoins_.fetch_add(1);
    // A plan counted on the old join; the wait itself goes on.
    if (rejoinMcGroup(Utils::steadyNowMs()) && quietPlanned_) planQuietWait(lastActivityMs_);
}

void UdpSocketConnection::onLoopReady(int fd, uint32_t events) {
    if (!running_ || phase_ != Phase::connected) return;
    ILogger *log = processLog();
    void *self = static_cast<void *>(this);
    if (restartRequested_.exchange(false)) {
        if (log) log->debug(objectName_, "{%p} restart has been requested - exiting read loop", self);
        exitReadLoop(0);
        return;
    }
    if (fd == txSocket_.socket) {
        if ((events & EPOLLOUT) != 0) flushQueue();
        return;
    }
    if ((events & EPOLLERR) != 0) {
        if (log) log->debug(objectName_, "{%p} socket exception - exiting read loop", self);
        exitReadLoop(errorPause());
        return;
    }
    if ((events & EPOLLIN) != 0) readDatagrams();
}

namespace {

// The kernel's receive time of a message (CLOCK_REALTIME nanoseconds, from
// SO_TIMESTAMPNS), or 0 when it carries none.
int64_t kernelReceiveTimeNs(const msghdr &message) {
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(const_cast<msghdr *>(&message), header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS &&
            header->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec stamp{};
            memcpy(&stamp, CMSG_DATA(header), sizeof(stamp));
            return static_cast<int64_t>(stamp.tv_sec) * 1000000000LL + stamp.tv_nsec;
        }
    }
    return 0;
}

int64_t realtimeNowNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Where one batch of datagrams lands. Only the loop thread reads, so one per
// thread serves every connection.
struct ReceiveBatch {
    static constexpr int kSize = UdpSocketConnection::kReadsPerWake;
    unsigned char bytes[kSize][UdpSocketConnection::kReceiveBufferBytes];
    sockaddr_storage senders[kSize];
    alignas(cmsghdr) unsigned char control[kSize][1024];
    iovec parts[kSize];
    mmsghdr messages[kSize];
};

ReceiveBatch &receiveBatch() {
    thread_local std::unique_ptr<ReceiveBatch> batch;
    if (!batch) batch.reset(new ReceiveBatch());
    for (int i = 0; i < ReceiveBatch::kSize; ++i) {
        batch->parts[i] = iovec{batch->bytes[i], UdpSocketConnection::kReceiveBufferBytes};
        msghdr &header = batch->messages[i].msg_hdr;
        header = msghdr{};
        header.msg_name = &batch->senders[i];
        header.msg_namelen = sizeof(sockaddr_storage);
        header.msg_iov = &batch->parts[i];
        header.msg_iovlen = 1;
        header.msg_control = batch->control[i];
        header.msg_controllen = sizeof(batch->control[i]);
        batch->messages[i].msg_len = 0;
    }
    return *batch;
}

}  // namespace

void UdpSocketConnection::readDatagrams() {
    ILogger *log = processLog();
    void *self = static_cast<void *>(this);
    const int64_t nowMs = Utils::steadyNowMs();
    noteActivity(nowMs);
    // The kernel's count of this socket, taken before the read that ends a
    // window of the receive buffer's sizing.
    std::optional<SocketMemory> memory;
    if (rxSizer_.has_value() && nowMs >= rxWindowEndMs_) memory = readSocketMemory(rxSocket_.socket);
    // One batch per report: the loop is level-triggered, so what is left is
    // read on its next pass, after the other ready connections.
    ReceiveBatch &batch = receiveBatch();
    const int count = recvmmsg(rxSocket_.socket, batch.messages, ReceiveBatch::kSize, MSG_DONTWAIT, nullptr);
    if (rxSizer_.has_value()) {
        if (count > 0) rxWindowDatagrams_ += static_cast<uint64_t>(count);
        if (nowMs >= rxWindowEndMs_) endReceiveWindow(nowMs, memory, count);
    }
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    if (count < 0) {
        if (log) log->debug(objectName_, "{%p} read %zd bytes - exiting read loop", self, static_cast<ssize_t>(count));
        exitReadLoop(errorPause());
        return;
    }
    loop_->noteDatagramsRead(count, count == ReceiveBatch::kSize);
    // The kernel stamps on the realtime clock: one reading of it serves the
    // batch. A clock stepped back makes a wait negative, taken as none; one
    // stepped forward makes the datagrams in flight at the step look old
    // once.
    const int64_t maxWaitNs = static_cast<int64_t>(maxReceiveWaitMs_) * 1000000LL;
    const int64_t readNs = maxWaitNs > 0 ? realtimeNowNs() : 0;
    bool shed = false;
    for (int i = 0; i < count; ++i) {
        sockaddr_storage source{};
        sockaddr_storage destination{};
        const int64_t received =
            Utils::receivedMessage(batch.messages[i].msg_hdr, batch.messages[i].msg_len,
                                   reinterpret_cast<sockaddr *>(&source), reinterpret_cast<sockaddr *>(&destination));
        if (received < 0 && errno == EMSGSIZE) {
            // A datagram too long for any valid packet: the kernel has consumed
            // it; count it and keep the connection.
            oversizedDatagrams_.fetch_add(1);
            int64_t now = Utils::steadyNowMs();
            if (log && (lastOversizeLogMs_ < 0 || now - lastOversizeLogMs_ >= kDropLogIntervalMs)) {
                lastOversizeLogMs_ = now;
                log->debug(objectName_, "{%p} dropped datagram longer than %zu bytes (%llu so far)", self,
                           kReceiveBufferBytes, static_cast<unsigned long long>(oversizedDatagrams_.load()));
            }
            continue;
        }
        if (received == 0) {
            // A zero-length datagram is a datagram, not a failed read: anyone
            // who can reach the port could otherwise take the connection down
            // with one. Count it and keep reading.
            emptyDatagrams_.fetch_add(1);
            int64_t now = Utils::steadyNowMs();
            if (log && (lastEmptyLogMs_ < 0 || now - lastEmptyLogMs_ >= kDropLogIntervalMs)) {
                lastEmptyLogMs_ = now;
                log->debug(objectName_, "{%p} dropped empty datagram (%llu so far)", self,
                           static_cast<unsigned long long>(emptyDatagrams_.load()));
            }
            continue;
        }
        if (received < 0) {
            if (log) log->debug(objectName_, "{%p} read %zd bytes - exiting read loop", self, static_cast<ssize_t>(received));
            exitReadLoop(errorPause());
            return;
        }
        if (isMulticastRx() && isOwnOrForeign(source, destination)) {
            continue;
        }
        int64_t waitNs = 0;
        if (maxWaitNs > 0) {
            const int64_t stampNs = kernelReceiveTimeNs(batch.messages[i].msg_hdr);
            waitNs = stampNs > 0 && readNs > stampNs ? readNs - stampNs : 0;
            if (waitNs > maxWaitNs &&
                (receiver_ == nullptr ||
                 receiver_->isStaleAfterWait(contextTag_, batch.bytes[i], static_cast<size_t>(received)))) {
                // Too old to be played: shed before it costs a buffer.
                staleDatagrams_.fetch_add(1, std::memory_order_relaxed);
                processStaleDatagrams_.fetch_add(1, std::memory_order_relaxed);
                if (!shed && receiver_ != nullptr) receiver_->onPacketReceiverShed(contextTag_);
                shed = true;
                continue;
            }
        }
        if (rxEnabled_) {
            deliver(batch.bytes[i], static_cast<size_t>(received), source, waitNs);
            // The receiver may have stopped or restarted the connection.
            if (!running_ || phase_ != Phase::connected) return;
        }
    }
}

std::optional<UdpSocketConnection::SocketMemory> UdpSocketConnection::readSocketMemory(int socket) {
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof(info);
    if (getsockopt(socket, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 ||
        length < static_cast<socklen_t>((SK_MEMINFO_DROPS + 1) * sizeof(uint32_t))) {
        return std::nullopt;
    }
    return SocketMemory{info[SK_MEMINFO_RMEM_ALLOC], info[SK_MEMINFO_RCVBUF], info[SK_MEMINFO_DROPS]};
}

void UdpSocketConnection::setReceiveBuffer(int32_t bytes) {
    ILogger *log = processLog();
    void *self = static_cast<void *>(this);
    const int rx = rxSocket_.socket;
    // The kernel doubles what it is asked for, and cuts a request above
    // net.core.rmem_max to it.
    const int asked = bytes / 2 + bytes % 2;
    if (!setIntOption(rx, SOL_SOCKET, SO_RCVBUF, asked)) {
        // The buffer the socket has stays: the connection still works.
        if (log) log->warning(objectName_, "{%p} setsockopt(SO_RCVBUF %d) failed, errno=%lu", self, asked, lastError());
    }
    int given = 0;
    socklen_t length = sizeof(given);
    if (getsockopt(rx, SOL_SOCKET, SO_RCVBUF, &given, &length) != 0) given = 0;
    rxBufferBytes_.store(given, std::memory_order_relaxed);
    if (!rxSizer_.has_value() || given >= bytes || given <= 0) return;
    rxSizer_->setLimitBytes(given);
    if (rxLimitSaid_) return;
    rxLimitSaid_ = true;
    if (log) {
        log->warning(objectName_,
                     "{%p} what arrives within %d ms needs a receive buffer of %d bytes; the system gives %d "
                     "(net.core.rmem_max): datagrams are lost whenever the reader pauses that long",
                     self, rxSizer_->windowMs(), bytes, given);
    }
}

void UdpSocketConnection::endReceiveWindow(int64_t nowMs, const std::optional<SocketMemory> &memory, int readCount) {
    uint64_t arrivals = rxWindowDatagrams_;
    if (memory.has_value()) {
        // The kernel's drop count wraps at 32 bits.
        arrivals += static_cast<uint32_t>(memory->drops - rxDropsSeen_);
        rxDropsSeen_ = memory->drops;
        // A read that emptied the socket took what the kernel charged for:
        // the datagrams' own charge, whatever their link.
        if (readCount > 0 && readCount < ReceiveBatch::kSize && memory->held >= static_cast<uint32_t>(readCount)) {
            rxTruesize_ = memory->held / static_cast<uint32_t>(readCount);
        }
    }
    rxWindowDatagrams_ = 0;
    rxWindowEndMs_ = nowMs + rxSizer_->windowMs();
    const uint64_t stale = staleDatagrams_.load(std::memory_order_relaxed);
    const bool shedInWindow = stale != rxStaleSeen_;
    rxStaleSeen_ = stale;
    const std::optional<int32_t> wanted =
        rxSizer_->endWindow(arrivals, rxTruesize_, rxBufferBytes_.load(std::memory_order_relaxed), shedInWindow);
    if (wanted.has_value()) setReceiveBuffer(*wanted);
}

bool UdpSocketConnection::isOwnOrForeign(const sockaddr_storage &source, const sockaddr_storage &destination) {
    const uint16_t ownPort = txSocket_.localPort();
    if (family_ == AF_INET) {
        const sockaddr_in &from = reinterpret_cast<const sockaddr_in &>(source);
        const sockaddr_in &to = reinterpret_cast<const sockaddr_in &>(destination);
        const sockaddr_in &local = reinterpret_cast<const sockaddr_in &>(interfaceAddress_);
        if (from.sin_addr.s_addr == local.sin_addr.s_addr && from.sin_port == ownPort) {
            return true;
        }
        return to.sin_family == AF_INET && to.sin_addr.s_addr != membershipV4_.imr_multiaddr.s_addr;
    }
    const sockaddr_in6 &from = reinterpret_cast<const sockaddr_in6 &>(source);
    const sockaddr_in6 &to = reinterpret_cast<const sockaddr_in6 &>(destination);
    const sockaddr_in6 &local = reinterpret_cast<const sockaddr_in6 &>(interfaceAddress_);
    if (memcmp(from.sin6_addr.s6_addr + 8, local.sin6_addr.s6_addr + 8, 8) == 0 && from.sin6_port == ownPort) {
        return true;
    }
    return to.sin6_family == AF_INET6 &&
           memcmp(&to.sin6_addr, &membershipV6_.ipv6mr_multiaddr, sizeof(in6_addr)) != 0;
}

void UdpSocketConnection::deliver(const unsigned char *bytes, size_t length, const sockaddr_storage &source,
                                  int64_t socketWaitNs) {
    if (receiver_ == nullptr) {
        return;
    }
    ReferencedBuffer *buffer = receiver_->onPacketReceiverAllocateReferencedBuffer(contextTag_, bytes, length);
    if (buffer == nullptr) {
        return;
    }
    static_assert(sizeof(sockaddr_storage) == kSenderAddressBytes, "the sender address area holds 128 bytes");
    buffer->senderAddress().setLength(0);
    buffer->senderAddress().append(reinterpret_cast<const unsigned char *>(&source), kSenderAddressBytes);
    buffer->setSocketWaitNs(socketWaitNs);
    receiver_->onPacketReceived(contextTag_, buffer);
}

bool UdpSocketConnection::internalJoinMcGroup() {
    if (!rxEnabled_) {
        return true;
    }
    if (!isMulticastRx()) {
        if (ILogger *log = processLog()) log->fatal(objectName_, "call to internalJoinMcGroup on non-multicast RX!");
        return false;
    }
    if (family_ == AF_INET) {
        return setsockopt(rxSocket_.socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membershipV4_, sizeof(membershipV4_)) == 0;
    }
    return setsockopt(rxSocket_.socket, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &membershipV6_, sizeof(membershipV6_)) == 0;
}

bool UdpSocketConnection::internalLeaveMcGroup() {
    if (!rxEnabled_) {
        return true;
    }
    if (!isMulticastRx()) {
        if (ILogger *log = processLog()) log->fatal(objectName_, "call to internalLeaveMcGroup on non-multicast RX!");
        return false;
    }
    if (family_ == AF_INET) {
        return setsockopt(rxSocket_.socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &membershipV4_, sizeof(membershipV4_)) ==
               0;
    }
    return setsockopt(rxSocket_.socket, IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, &membershipV6_, sizeof(membershipV6_)) ==
           0;
}

void UdpSocketConnection::enqueue(ReferencedBuffer *buffer) {
    if (running_ && buffer != nullptr) {
        QueueItem item;
        item.buffer = buffer;
        internalEnqueue(item, false);
    }
}

bool UdpSocketConnection::enqueue(IPooledPacket *packet) {
    if (running_ && packet != nullptr && packet->length() != 0) {
        QueueItem item;
        item.packet = packet;
        return internalEnqueue(item, false);
    }
    if (packet != nullptr) packet->pooledObject()->release();
    return false;
}

bool UdpSocketConnection::countSendFailure() {
    if (++sendFailureCount_ < kMaxSendFailures) return false;
    if (ILogger *log = processLog()) {
        log->warning(objectName_, "{%p} send failures exceeded limit - scheduling object restart",
                     static_cast<void *>(this));
    }
    restartRequested_ = true;
    // Until the connection is reopened, items wait in the queue.
    directSendOpen_ = false;
    // Wake the loop so the restart does not wait for the poll time-out.
    armWritable();
    return true;
}

UdpSocketConnection::SendOutcome UdpSocketConnection::trySendDirectly(const QueueItem &item) {
    // The enqueuing thread sends at once when nothing waits before the item:
    // no hand-over to the event loop and no wake-up per datagram. Only what
    // the socket would not take goes through the queue, and so does an item
    // that finds the loop draining the queue (flushQueue holds the transmit
    // lock for the item in flight; waiting for it here would hold up the
    // enqueuing thread, and sending past it would reorder the datagrams).
    uint32_t copiesFailed = 0;
    SendOutcome outcome;
    {
        std::unique_lock<std::mutex> transmit(txLock_, std::try_to_lock);
        if (!transmit.owns_lock() || !directSendOpen_) return SendOutcome::wouldBlock;
        if (queueHoldsItems_.load(std::memory_order_acquire)) return SendOutcome::wouldBlock;
        outcome = internalSend(item, MSG_DONTWAIT, copiesFailed);
        if (outcome == SendOutcome::sent) {
            sendFailureCount_ = 0;
        } else if (outcome == SendOutcome::failed) {
            countSendFailure();
        }
    }
    if (copiesFailed != 0) reportSendFailures(copiesFailed);
    return outcome;
}

void UdpSocketConnection::reportSendFailures(size_t datagrams) {
    if (receiver_ == nullptr || datagrams == 0) return;
    receiver_->onPacketReceiverSendFailed(contextTag_, static_cast<uint32_t>(std::min<size_t>(datagrams, UINT32_MAX)));
}

bool UdpSocketConnection::internalEnqueue(QueueItem item, bool atFront) {
    if (!running_ || (item.buffer == nullptr && item.packet == nullptr) || !txEnabled_) {
        if (item.packet != nullptr) {
            item.packet->pooledObject()->release();
        }
        return false;
    }
    if (item.buffer != nullptr) {
        item.buffer->addRef();
    }
    // internalSend releases what it took, sent or failed.
    if (!atFront) {
        const SendOutcome outcome = trySendDirectly(item);
        if (outcome == SendOutcome::sent) return true;
        // Refused by the socket: not taken, which the caller counts.
        if (outcome == SendOutcome::failed) return false;
    }
    QueueItem dropped;
    bool overflow = false;
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        if (atFront) {
            sendQueue_.push_front(item);
        } else {
            sendQueue_.push_back(item);
        }
        if (sendQueue_.size() > kMaxQueuedItems) {
            overflow = true;
            dropped = sendQueue_.front();
            sendQueue_.pop_front();
        }
        noteQueueStateLocked();
    }
    if (overflow) noteQueueOverflow(dropped);
    {
        std::lock_guard<std::mutex> transmit(txLock_);
        armWritable();
    }
    // The oldest item, taken earlier, goes unsent.
    if (overflow) reportSendFailures(1);
    return true;
}

void UdpSocketConnection::noteQueueOverflow(const QueueItem &dropped) {
    queueOverflows_.fetch_add(1);
    // A socket that takes nothing for a while overflows once per item
    // enqueued: one line a window.
    logRepeatedLine(processLineThrottle(), processThrottleNowMs, kLogError, "UdpSocketConnection",
                    "%s {%p} queue overflowing - discarding a packet", objectName_, static_cast<void *>(this));
    releaseItem(dropped);
}

void UdpSocketConnection::releaseItem(const QueueItem &item) {
    if (item.buffer != nullptr) item.buffer->release();
    if (item.packet != nullptr) item.packet->pooledObject()->release();
}

bool UdpSocketConnection::isQueueEmpty() {
    if (!running_) {
        return true;
    }
    std::lock_guard<std::mutex> lock(queueLock_);
    return sendQueue_.empty();
}

size_t UdpSocketConnection::clearQueue() {
    std::deque<QueueItem> items;
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        items.swap(sendQueue_);
        noteQueueStateLocked();
    }
    for (const QueueItem &item : items) {
        releaseItem(item);
    }
    return items.size();
}

void UdpSocketConnection::armWritable() {
    if (txWatchKey_ == 0 || loop_ == nullptr) return;
    (void)loop_->rewatch(txSocket_.socket, txWatchKey_, EPOLLOUT | EPOLLONESHOT);
}

void UdpSocketConnection::flushQueue() {
    uint32_t failed = 0;
    while (running_) {
        // The transmit lock is held from taking the item to its end, so a
        // direct send never overtakes an item in flight.
        std::lock_guard<std::mutex> transmit(txLock_);
        if (!directSendOpen_) break;
        QueueItem item;
        {
            std::lock_guard<std::mutex> lock(queueLock_);
            if (sendQueue_.empty()) break;
            item = sendQueue_.front();
            sendQueue_.pop_front();
            noteQueueStateLocked();
        }
        const SendOutcome outcome = internalSend(item, MSG_DONTWAIT, failed);
        if (outcome == SendOutcome::sent) {
            sendFailureCount_ = 0;
            continue;
        }
        if (outcome == SendOutcome::wouldBlock) {
            // Back in front, still the oldest; the loop goes on once the
            // socket has room.
            {
                std::lock_guard<std::mutex> lock(queueLock_);
                sendQueue_.push_front(item);
                noteQueueStateLocked();
            }
            armWritable();
            break;
        }
        // Taken when it was queued, so the receiver hears of it. Below the
        // limit what is still queued goes out at the next enqueue; at the
        // limit the restart is under way.
        ++failed;
        countSendFailure();
        break;
    }
    reportSendFailures(failed);
}

UdpSocketConnection::SendOutcome UdpSocketConnection::internalSend(const QueueItem &item, int extraFlags,
                                                                   uint32_t &copiesFailed) {
    const unsigned char *bytes = nullptr;
    size_t length = 0;
    if (item.buffer != nullptr) {
        uint64_t total = item.buffer->length();
        uint64_t offset = txPayloadOffset_ < total ? txPayloadOffset_ : total;
        bytes = item.buffer->data() + offset;
        length = static_cast<size_t>(total - offset);
    } else {
        bytes = item.packet->data();
        length = static_cast<size_t>(item.packet->length());
    }
    // Naming the address, even the connected one, makes the kernel look up
    // a unicast route again for this datagram.
    const ssize_t sent =
        txConnected_ ? send(txSocket_.socket, bytes, length, MSG_NOSIGNAL | extraFlags)
                     : sendto(txSocket_.socket, bytes, length, MSG_NOSIGNAL | extraFlags,
                              reinterpret_cast<sockaddr *>(&txSocketAddress_),
                              static_cast<socklen_t>(txSocketAddressLength_));
    if (sent == static_cast<ssize_t>(length)) {
        for (const AdditionalTxAddress &extra : additionalTxAddresses_) {
            if (extra.socketAddressLength <= 0) continue;
            if (sendto(txSocket_.socket, bytes, length, MSG_NOSIGNAL | extraFlags,
                       reinterpret_cast<const sockaddr *>(&extra.socketAddress),
                       static_cast<socklen_t>(extra.socketAddressLength)) == static_cast<ssize_t>(length)) {
                continue;
            }
            // Each copy stands alone: one refused keeps none of the others
            // from going. A copy the full socket would not take is dropped,
            // as it cannot wait in the queue without its target's datagram.
            const int copyError = errno;
            if (copyError == EAGAIN || copyError == EWOULDBLOCK) continue;
            ++copiesFailed;
            noteCopyRefused(extra, copyError);
        }
        releaseItem(item);
        return SendOutcome::sent;
    }
    const int sendError = sent < 0 ? errno : 0;
    if (sendError != 0 && (extraFlags & MSG_DONTWAIT) != 0 && (sendError == EAGAIN || sendError == EWOULDBLOCK)) {
        // The socket's buffer is full: the caller queues the item instead.
        return SendOutcome::wouldBlock;
    }
    releaseItem(item);
    noteSendRefused(sendError);
    return SendOutcome::failed;
}

void UdpSocketConnection::noteSendRefused(int error) {
    // Refused, as a connected socket reports a port unreachable at its next
    // send, or a removed route at each: the rate of outside conditions, so
    // one line a window for the process.
    logRepeatedLine(processLineThrottle(), processThrottleNowMs, kLogWarning, "UdpSocketConnection",
                    "%s send to %s failed (%s)", objectName_, txTargetText_.c_str(),
                    error != 0 ? strerror(error) : "sent in part");
}

void UdpSocketConnection::noteCopyRefused(const AdditionalTxAddress &extra, int error) {
    logRepeatedLine(processLineThrottle(), processThrottleNowMs, kLogWarning, "UdpSocketConnection",
                    "%s copy to the additional address %s:%d failed (%s)", objectName_, extra.address.c_str(),
                    static_cast<int>(extra.port), strerror(error));
}
