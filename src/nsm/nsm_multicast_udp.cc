/*
 * Carries election datagrams over one multicast group with two UDP sockets: a non-blocking one
 * bound to the group's port and read by a libevent loop on its own thread, and one for sending,
 * whose own local port marks this node's echoes. start builds everything step by step and unwinds
 * through fail on an error; stop ends the loop, joins its thread and only then frees what the loop
 * used. Received datagrams are filtered in onReadable and passed to the receiver on the loop
 * thread, while send runs on its caller's thread.
 */
#include "nsm/nsm_multicast_udp.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/network_utils.h"
#include "foundation/tagged_log.h"
#include "foundation/tavrix_semaphore.h"
#include "media/referenced_buffer.h"
#include "platform/platform.h"
#include "platform/thread_start.h"

namespace nsm {

namespace {

inline constexpr char kUdpTag[] = "nsm.udp";
using UdpLog = TaggedLog<kUdpTag>;

void useThreadsOnce() {
    // Must come before event_base_new: libevent gives a base its locks only if threading was set
    // up first, and stop breaks the loop from another thread. The static initializer makes the
    // call happen once per process.
    static const int result = evthread_use_pthreads();
    (void)result;
}

}  // namespace

NsmMulticastUdp::~NsmMulticastUdp() { stop(); }

uint16_t NsmMulticastUdp::sendPort() const { return running_.load() ? txPort_ : 0; }

// Common exit for start's errors: undoes whatever was built so far and returns false, so a caller
// can write "return fail(...)". releaseAll copes with a half-built object because it tests each
// handle before freeing it.
bool NsmMulticastUdp::fail(const char *reason) {
    UdpLog::fatal("NsmMulticastUdp::start: %s", reason);
    releaseAll();
    return false;
}

void NsmMulticastUdp::releaseAll() {
    // Events belong to the base, so they are freed before it. The loop must not be running here:
    // stop has joined its thread, and in start's error paths none was started.
    if (readEvent_ != nullptr) event_free(readEvent_);
    if (rejoinEvent_ != nullptr) event_free(rejoinEvent_);
    readEvent_ = nullptr;
    rejoinEvent_ = nullptr;
    if (base_ != nullptr) event_base_free(base_);
    base_ = nullptr;
    if (rxSocket_ >= 0) {
        // Leaving the group needs the socket still open. The result is ignored, since start may
        // have failed before the group was joined.
        changeMembership(false);
        ::close(rxSocket_);
    }
    if (txSocket_ >= 0) ::close(txSocket_);
    rxSocket_ = -1;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        txSocket_ = -1;
    }
    txPort_ = 0;
    receiver_ = nullptr;
    running_.store(false);
}

// Joins or leaves group_ on rxSocket_. IPv4 names the interface by its address, IPv6 by its index,
// so start has to fill interfaceV4_ or interfaceIndex_ before the first join.
bool NsmMulticastUdp::changeMembership(bool join) {
    if (family_ == AF_INET) {
        ip_mreq request{};
        request.imr_multiaddr = reinterpret_cast<sockaddr_in *>(&group_)->sin_addr;
        request.imr_interface = interfaceV4_;
        return setsockopt(rxSocket_, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request,
                          sizeof(request)) == 0;
    }
    ipv6_mreq request{};
    request.ipv6mr_multiaddr = reinterpret_cast<sockaddr_in6 *>(&group_)->sin6_addr;
    request.ipv6mr_interface = interfaceIndex_;
    return setsockopt(rxSocket_, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &request,
                      sizeof(request)) == 0;
}

bool NsmMulticastUdp::start(const std::string &interfaceName, const std::string &groupAddress, int32_t port,
                            int32_t ttl, int32_t trafficClass, int32_t rejoinSecs, IPacketReceiver *receiver,
                            uint64_t context) {
    if (running_.load()) return true;
    if (receiver == nullptr || groupAddress.empty() || port < 1) {
        UdpLog::error("NsmMulticastUdp::start: invalid arguments");
        return false;
    }
    // The receiver is kept as a plain pointer and called from the loop thread, so it has to
    // outlive the running link.
    receiver_ = receiver;
    context_ = context;
    interfaceName_ = interfaceName;
    groupAddress_ = groupAddress;
    port_ = port;
    rejoinSecs_ = rejoinSecs < 1 ? 30 : rejoinSecs;
    useThreadsOnce();
    base_ = event_base_new();
    if (base_ == nullptr) {
        UdpLog::error("event_base_new failed");
        receiver_ = nullptr;
        return false;
    }
    family_ = Utils::addressFamilyOf(groupAddress.c_str());
    if (family_ != AF_INET && family_ != AF_INET6) return fail("invalid ip address family");
    int32_t kind = Utils::classifyAddress(groupAddress.c_str());
    // 255.255.255.255 classifies as unicast here: only 224/4 and ff00::/8 pass.
    if (kind != Utils::kAddressIpv4Multicast && kind != Utils::kAddressIpv6Multicast) {
        return fail("nsm requires a multicast address");
    }
    std::memset(&group_, 0, sizeof(group_));
    int32_t length = Utils::makeSocketAddress(groupAddress.c_str(), port, reinterpret_cast<sockaddr *>(&group_),
                                              family_);
    if (length <= 0) return fail("invalid multicast destination");
    groupLength_ = static_cast<socklen_t>(length);

    rxSocket_ = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (rxSocket_ < 0) {
        UdpLog::error("socket(RX) failed, errno=%lu", static_cast<unsigned long>(errno));
        return fail("socket() failed");
    }
    // Unlike the receive socket this one blocks, so a send may wait for buffer space.
    txSocket_ = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (txSocket_ < 0) {
        UdpLog::error("socket(TX) failed, errno=%lu", static_cast<unsigned long>(errno));
        return fail("socket() failed");
    }
    // Has to precede bind. It lets several nodes on one host bind the same group port.
    if (!Utils::setSocketReuseAddress(rxSocket_, true)) return fail("setsockopt(SO_REUSEADDR) failed");
    // A multicast TTL of 1 keeps datagrams on the local network; 0 or less is raised to it.
    int hops = ttl < 1 ? 1 : ttl;
    bool hopsSet = family_ == AF_INET
                       ? setsockopt(txSocket_, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof(hops)) == 0
                       : setsockopt(txSocket_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops)) == 0;
    if (!hopsSet) return fail("setsockopt(multicast ttl) failed");

    std::string interfaceAddress;
    // For IPv4 this address selects the interface for sending and for membership. In both families
    // it also helps onReadable recognise this node's own datagrams.
    if (!Utils::getNetworkInterfaceAddress(interfaceName.c_str(), family_, interfaceAddress)) {
        UdpLog::error("getFirstIpForNicByName('%s', %d) failed", interfaceName.c_str(), family_);
        return fail("getFirstIpForNicByName() failed");
    }
    if (family_ == AF_INET) {
        inet_pton(AF_INET, interfaceAddress.c_str(), &interfaceV4_);
    } else {
        // A link-local address text may carry "%scope".
        std::string bare = interfaceAddress.substr(0, interfaceAddress.find('%'));
        inet_pton(AF_INET6, bare.c_str(), &interfaceV6_);
        // Index 0 would let the kernel pick any interface for the group.
        interfaceIndex_ = if_nametoindex(interfaceName.c_str());
    }

    // Bound to the wildcard address, not to the group, so the socket can also receive datagrams
    // for this port that were sent to other addresses. onReadable drops those by their
    // destination.
    sockaddr_storage wildcard{};
    socklen_t wildcardLength = 0;
    if (family_ == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&wildcard);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        wildcardLength = sizeof(sockaddr_in);
    } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&wildcard);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        wildcardLength = sizeof(sockaddr_in6);
    }
    if (::bind(rxSocket_, reinterpret_cast<sockaddr *>(&wildcard), wildcardLength) != 0) {
        UdpLog::error("bind(RX) failed, errno=%lu", static_cast<unsigned long>(errno));
        return fail("bind() failed");
    }
    (void)::connect(txSocket_, reinterpret_cast<sockaddr *>(&group_), groupLength_);
    // Marking the traffic class is best effort: a failure does not stop the link.
    Utils::setSocketQos(rxSocket_, trafficClass);
    Utils::setSocketQos(txSocket_, trafficClass);

    // Without an explicit interface the kernel would choose the outgoing one from its routing
    // table.
    if (family_ == AF_INET) {
        if (setsockopt(rxSocket_, IPPROTO_IP, IP_MULTICAST_IF, &interfaceV4_, sizeof(interfaceV4_)) != 0) {
            return fail("setsockopt(IP_MULTICAST_IF.RX) failed");
        }
        if (setsockopt(txSocket_, IPPROTO_IP, IP_MULTICAST_IF, &interfaceV4_, sizeof(interfaceV4_)) != 0) {
            return fail("setsockopt(IP_MULTICAST_IF.TX) failed");
        }
    } else {
        if (setsockopt(rxSocket_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &interfaceIndex_, sizeof(interfaceIndex_)) != 0) {
            return fail("setsockopt(IPV6_MULTICAST_IF.RX) failed");
        }
        if (setsockopt(txSocket_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &interfaceIndex_, sizeof(interfaceIndex_)) != 0) {
            return fail("setsockopt(IPV6_MULTICAST_IF.TX) failed");
        }
    }
    if (!changeMembership(true)) return fail("setsockopt(IP_ADD_MEMBERSHIP) failed");
    // Loopback lets other nodes on this host hear the datagrams; the node's own copies come back
    // too and are dropped in onReadable. The packet info options make the kernel report each
    // datagram's destination, which the same filter compares with the group.
    int one = 1;
    if (family_ == AF_INET) {
        unsigned char loop = 1;
        setsockopt(rxSocket_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
        setsockopt(txSocket_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
        setsockopt(rxSocket_, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
    } else {
        setsockopt(rxSocket_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof(one));
        setsockopt(txSocket_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof(one));
        setsockopt(rxSocket_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one));
    }
    sockaddr_storage local{};
    socklen_t localLength = sizeof(local);
    // connect made the kernel choose a local port for the send socket; it is read back here to
    // tell own echoes from those of another node at the same address.
    if (getsockname(txSocket_, reinterpret_cast<sockaddr *>(&local), &localLength) == 0) {
        txPort_ = ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in *>(&local)->sin_port
                                           : reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port);
    }

    // EV_PERSIST keeps an event pending after it fires, so neither event has to be added again in
    // its callback.
    readEvent_ = event_new(base_, rxSocket_, EV_READ | EV_PERSIST, &NsmMulticastUdp::readCallback, this);
    if (readEvent_ == nullptr) return fail("event_new(read) failed");
    rejoinEvent_ = event_new(base_, -1, EV_PERSIST, &NsmMulticastUdp::rejoinCallback, this);
    if (rejoinEvent_ == nullptr) return fail("event_new(rejoin) failed");
    // 0 and below already became 30, so only a value of 1 is turned into 5 here.
    int32_t rejoinTimerSecs = rejoinSecs_ < 2 ? 5 : rejoinSecs_;
    timeval interval{rejoinTimerSecs, 0};
    if (event_add(rejoinEvent_, &interval) != 0) return fail("event_add(rejoin) failed");
    if (event_add(readEvent_, nullptr) != 0) return fail("event_add(read) failed");

    // Set before the thread exists, because onReadable and rejoinCallback return without doing
    // anything while it is false.
    running_.store(true);
    // A loop break issued before the loop runs would be forgotten (the loop
    // clears it on entry), so start returns only once the loop is running.
    TavrixSemaphore looping;
    // A one-shot timer with zero delay fires from inside the loop and so proves that it runs.
    // looping lives on this stack, and the wait below keeps it alive until then.
    timeval now{0, 0};
    event_base_once(
        base_, -1, EV_TIMEOUT, [](int, short, void *semaphore) { static_cast<TavrixSemaphore *>(semaphore)->notify(); },
        &looping, &now);
    std::string why;
    if (!startThread(eventThread_, ThreadClass::normal, "nsm-udp-ev", [this] { eventThreadMain(); }, &why)) {
        running_.store(false);
        UdpLog::error("cannot start the event thread (%s)", why.c_str());
        return fail("cannot start the event thread");
    }
    looping.wait();
    // Called on start's own thread while the loop is already reading, so a packet can reach the
    // receiver before this notice does.
    receiver_->onPacketReceiverConnected(context_);
    UdpLog::debug("libevent multicast RX %s:%d (rejoin %ds)", groupAddress_.c_str(), port_, rejoinTimerSecs);
    return true;
}

void NsmMulticastUdp::eventThreadMain() {
    // Returns once stop breaks the loop; the two persistent events keep it from running out of
    // work earlier.
    event_base_dispatch(base_);
}

void NsmMulticastUdp::readCallback(int, short, void *self) { static_cast<NsmMulticastUdp *>(self)->onReadable(); }

void NsmMulticastUdp::rejoinCallback(int, short, void *self) {
    // Runs on the loop thread like onReadable, so the two never overlap. Joining anew makes the
    // kernel send a fresh membership report.
    auto *transport = static_cast<NsmMulticastUdp *>(self);
    if (!transport->running_.load()) return;
    // Failures are retried at the next interval.
    transport->changeMembership(false);
    transport->changeMembership(true);
}

void NsmMulticastUdp::onReadable() {
    // Drain what is queued: the socket is non-blocking.
    for (;;) {
        // Tested for each datagram, so that steady traffic cannot hold up stop, which waits for
        // this thread.
        if (!running_.load() || receiver_ == nullptr) return;
        sockaddr_storage source{};
        sockaddr_storage destination{};
        int64_t received = Utils::recvFromWithDestination(rxSocket_, receiveBuffer_, sizeof(receiveBuffer_), 0,
                                                          reinterpret_cast<sockaddr *>(&source),
                                                          reinterpret_cast<sockaddr *>(&destination));
        if (received < 0 && errno == EMSGSIZE) continue;  // oversized: dropped, read on
        // An empty queue ends the pass. So does a zero-length datagram, but nothing is lost: the
        // read event is level-triggered and fires again while data waits.
        if (received <= 0) return;
        bool drop = false;
        // An echo has to match both address and port: another node on this host shares the address
        // but sends from a different port.
        if (family_ == AF_INET) {
            const auto *from = reinterpret_cast<const sockaddr_in *>(&source);
            const auto *to = reinterpret_cast<const sockaddr_in *>(&destination);
            drop = (from->sin_addr.s_addr == interfaceV4_.s_addr && ntohs(from->sin_port) == txPort_) ||
                   to->sin_addr.s_addr != reinterpret_cast<const sockaddr_in *>(&group_)->sin_addr.s_addr;
        } else {
            // Only the low 8 bytes of the source, its interface identifier, are compared.
            // fe80::1:2:3:4 and 2001:db8::1:2:3:4 therefore count as the same sender, whichever
            // prefix the kernel picked.
            const auto *from = reinterpret_cast<const sockaddr_in6 *>(&source);
            const auto *to = reinterpret_cast<const sockaddr_in6 *>(&destination);
            drop = (std::memcmp(from->sin6_addr.s6_addr + 8, interfaceV6_.s6_addr + 8, 8) == 0 &&
                    ntohs(from->sin6_port) == txPort_) ||
                   std::memcmp(&to->sin6_addr, &reinterpret_cast<const sockaddr_in6 *>(&group_)->sin6_addr,
                               sizeof(in6_addr)) != 0;
        }
        if (drop) continue;
        ReferencedBuffer *buffer =
            receiver_->onPacketReceiverAllocateReferencedBuffer(context_, receiveBuffer_, static_cast<size_t>(received));
        // A receiver that has no buffer to give costs this datagram only; the drain goes on.
        if (buffer == nullptr) continue;
        SmartBuffer<unsigned char> &address = buffer->senderAddress();
        if (!address.isFixed()) {
            // The attached address has a fixed size: the raw source structure, cut or padded with
            // zeros to kSourceAddressBytes.
            uint8_t raw[kSourceAddressBytes] = {};
            std::memcpy(raw, &source, sizeof(source) < sizeof(raw) ? sizeof(source) : sizeof(raw));
            address.append(raw, sizeof(raw));
        }
        // The buffer now belongs to the receiver, which has to release it; it is not touched here
        // again.
        receiver_->onPacketReceived(context_, buffer);
    }
}

bool NsmMulticastUdp::send(const uint8_t *bytes, size_t length) {
    if (bytes == nullptr || length == 0) {
        errno = EINVAL;
        return false;
    }
    if (!running_.load()) {
        errno = ENOTCONN;
        return false;
    }
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (txSocket_ < 0 || groupLength_ == 0) {
        errno = ENOTCONN;
        return false;
    }
    ssize_t sent = ::sendto(txSocket_, bytes, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&group_), groupLength_);
    // A short send is no error to sendto and leaves errno alone, so a reason is set for the
    // caller.
    if (sent >= 0 && static_cast<size_t>(sent) != length) errno = EMSGSIZE;
    return sent >= 0 && static_cast<size_t>(sent) == length;
}

// The exchange lets one caller through; a second returns at once, even if the first is still
// closing. loopbreak lets the current callback finish, and the join must come before releaseAll,
// which frees the base the loop runs on. Called from the event thread it would join itself.
void NsmMulticastUdp::stop() {
    if (!running_.exchange(false)) return;
    if (base_ != nullptr) event_base_loopbreak(base_);
    if (eventThread_.joinable()) eventThread_.join();
    releaseAll();
}

}  // namespace nsm
