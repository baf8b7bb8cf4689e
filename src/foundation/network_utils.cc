/*
 * Wraps the host's network interfaces, textual addresses and socket options for IPv4 and IPv6. The
 * interface lookups take a fresh enumeration on every call and return the first match in interface
 * index order. makeSocketAddress accepts a literal or, through a bounded wait on
 * AsyncAddressResolver, a host name. The traffic class and TTL setters ask the socket for its
 * family and choose the options from it, and recvFromWithDestination prepares a message that
 * receivedMessage checks and unpacks.
 */
#include "foundation/network_utils.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "foundation/async_address_resolver.h"
#include "foundation/i_logger.h"
#include "platform/platform_net.h"

namespace {

// Gives the logger only when it would write this level, so one null test at the caller covers a
// missing logger and a filtered level, and no arguments are formatted in vain.
ILogger *loggerFor(int32_t level) {
    ILogger *log = processLog();
    return log != nullptr && log->isLoggable(level) ? log : nullptr;
}

template <size_t N>
void copyText(char (&target)[N], const char *source) {
    // snprintf cuts a text longer than the array and still terminates it.
    snprintf(target, N, "%s", source != nullptr ? source : "");
}

bool sameName(const NicInfo &nic, const char *name) {
    return strcmp(nic.name, name) == 0 || strcmp(nic.friendlyName, name) == 0;
}

// The hardware address of every interface that has one, by interface name.
std::map<std::string, std::string> hardwareAddresses(const ifaddrs *list) {
    std::map<std::string, std::string> result;
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Link-layer addresses come as AF_PACKET entries of their own, separate from the
        // interface's IP entries.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET || entry->ifa_name == nullptr) {
            continue;
        }
        const auto *link = reinterpret_cast<const sockaddr_ll *>(entry->ifa_addr);
        std::string text;
        // Bounded by the array, because sll_halen is only a reported length and a larger value
        // would read past sll_addr.
        size_t length = std::min<size_t>(link->sll_halen, sizeof(link->sll_addr));
        for (size_t i = 0; i < length; ++i) {
            // Two hex digits, a colon and the terminator fill the four bytes exactly; the last
            // pair goes without the colon.
            char pair[4];
            snprintf(pair, sizeof(pair), "%02X%s", link->sll_addr[i], i + 1 < length ? ":" : "");
            text += pair;
        }
        result[entry->ifa_name] = text;
    }
    return result;
}

// Resolves a host name to a socket address of the wanted family (0: IPv4
// first, then IPv6), waiting at most 2.5 s. Returns the family, or 0.
int32_t resolveHostName(const char *name, int32_t wantedFamily, sockaddr_storage &out) {
    std::vector<int32_t> families;
    if (wantedFamily == 0) {
        families = {AF_INET, AF_INET6};
    } else if (wantedFamily == AF_INET || wantedFamily == AF_INET6) {
        families = {wantedFamily};
    } else {
        return 0;
    }
    // The time limit is counted in sleeps: 250 rounds of 10 ms.
    constexpr int kPollRounds = 250;
    constexpr auto kPollInterval = std::chrono::milliseconds(10);

    AsyncAddressResolver *resolver = AsyncAddressResolver::start(name, families);
    std::vector<sockaddr_storage> addresses;
    int32_t state = AsyncAddressResolver::kStateRunning;
    for (int round = 0; round < kPollRounds; ++round) {
        state = resolver->poll(addresses);
        if (state != AsyncAddressResolver::kStateRunning) {
            break;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    // Released whether the lookup finished, failed or ran out of rounds; from here on only the
    // local state and address list are used.
    resolver->release();
    if (state != AsyncAddressResolver::kStateResolved) {
        return 0;
    }
    // The first usable entry wins, so with wantedFamily 0 the order of the resolver's list decides
    // between IPv4 and IPv6.
    for (const sockaddr_storage &address : addresses) {
        int32_t family = address.ss_family;
        if ((family == AF_INET || family == AF_INET6) && (wantedFamily == 0 || family == wantedFamily)) {
            out = address;
            return family;
        }
    }
    return 0;
}

void logQosResult(const char *option, int rc, int32_t value) {
    if (ILogger *log = loggerFor(kLogDebug)) {
        if (rc == 0) {
            log->debug("QOS", "[%s] set ip tos to %d", option, value);
        } else {
            log->debug("QOS", "[%s] setsockopt setting ip tos to %d failed with error, rc=%d", option, value, rc);
        }
    }
}

// Returns 0 or the errno value, taken right after the call so that later logging cannot overwrite
// it.
int setIntOption(int socket, int level, int option, int value) {
    return setsockopt(socket, level, option, &value, sizeof(value)) == 0 ? 0 : errno;
}

int socketType(int socket) {
    int type = 0;
    socklen_t length = sizeof(type);
    if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        // 0 is no socket type, so setSocketTtl treats a socket whose type cannot be read as not
        // being a stream.
        return 0;
    }
    return type;
}

}  // namespace

std::string NicInfo::joinAddresses() const {
    std::string joined;
    for (const std::string &address : addresses) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += address;
    }
    return joined;
}

// The match is exact and case-sensitive: "TCP" gives -1.
int32_t linkTransportFromString(const std::string &text) {
    if (text == "tcp") return kLinkTransportTcp;
    if (text == "wss") return kLinkTransportWss;
    if (text == "quic") return kLinkTransportQuic;
    return -1;
}

namespace Utils {

// Yields one element per IP address, not per interface: an interface with one IPv4 and two IPv6
// addresses appears three times. The result is empty when the system's list cannot be read.
std::vector<NicInfo> enumerateNetworkInterfaces() {
    std::vector<NicInfo> result;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        return result;
    }
    // Collected in a pass of its own, since the loop below needs the hardware address while it
    // looks at an IP entry, wherever the AF_PACKET entry stands in the list.
    std::map<std::string, std::string> hardware = hardwareAddresses(list);

    // getifaddrs groups its entries by family; order them by interface so
    // that an interface's addresses stay together, in the host's order.
    std::vector<std::pair<unsigned, NicInfo>> ordered;
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) {
            continue;
        }
        int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) {
            continue;
        }
        NicInfo nic;
        const void *raw = family == AF_INET
                              ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr)
                              : static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr)->sin6_addr);
        if (inet_ntop(family, raw, nic.address, sizeof(nic.address)) == nullptr) {
            continue;
        }
        copyText(nic.name, entry->ifa_name);
        copyText(nic.friendlyName, entry->ifa_name);
        copyText(nic.description, entry->ifa_name);
        nic.family = family;
        // IFF_UP is the administrative state and IFF_RUNNING the operational one; a port that is
        // switched on but has no link is typically up without running.
        nic.available = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
        nic.isLoopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        nic.supportsMulticast = (entry->ifa_flags & IFF_MULTICAST) != 0;
        auto found = hardware.find(entry->ifa_name);
        if (found != hardware.end()) {
            copyText(nic.hardwareAddress, found->second.c_str());
        }
        ordered.emplace_back(if_nametoindex(entry->ifa_name), std::move(nic));
    }
    // Everything kept has been copied into strings and arrays by now, so nothing still points into
    // the list.
    freeifaddrs(list);

    // The sort must be stable to keep the host's order within an interface. Entries with indexes
    // 1, 2 (IPv4) and 1, 2 (IPv6) come out as 1 IPv4, 1 IPv6, 2 IPv4, 2 IPv6.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    result.reserve(ordered.size());
    for (auto &entry : ordered) {
        result.push_back(std::move(entry.second));
    }
    return result;
}

// The family must match exactly, and out is written only on success. Where an interface has
// several addresses of the family, the first one is returned.
bool findNetworkInterface(const char *nameOrFriendlyName, int32_t family, NicInfo &out) {
    if (nameOrFriendlyName == nullptr) {
        return false;
    }
    for (const NicInfo &nic : enumerateNetworkInterfaces()) {
        if (nic.family == family && sameName(nic, nameOrFriendlyName)) {
            out = nic;
            return true;
        }
    }
    return false;
}

bool getNetworkInterfaceAddress(const char *nameOrFriendlyName, int32_t family, std::string &out) {
    if (nameOrFriendlyName == nullptr) {
        return false;
    }
    for (const NicInfo &nic : enumerateNetworkInterfaces()) {
        if (nic.family == family && sameName(nic, nameOrFriendlyName) && nic.address[0] != '\0') {
            out = nic.address;
            return true;
        }
    }
    return false;
}

// Takes the first interface in index order that is available and not loopback; the routing table
// is not consulted, so this need not be the interface that carries the default route.
bool findDefaultNetworkInterface(NicInfo &out, int32_t family, bool requireMulticast) {
    for (const NicInfo &nic : enumerateNetworkInterfaces()) {
        if (nic.family == family && nic.available && !nic.isLoopback && (!requireMulticast || nic.supportsMulticast)) {
            out = nic;
            return true;
        }
    }
    return false;
}

std::string getHostName() {
    char name[256] = {};
    // The zeroed buffer and the byte held back keep the name terminated even if the system cuts a
    // long one without ending it.
    if (gethostname(name, sizeof(name) - 1) != 0) {
        return std::string();
    }
    return name;
}

// inet_pton takes only the full dotted form with four decimal numbers; shortened or hexadecimal
// spellings are refused.
bool isIpv4Address(const char *text) {
    in_addr address;
    return text != nullptr && inet_pton(AF_INET, text, &address) == 1;
}

// A scope suffix such as "%eth0" makes the text no IPv6 address for inet_pton.
bool isIpv6Address(const char *text) {
    in6_addr address;
    return text != nullptr && inet_pton(AF_INET6, text, &address) == 1;
}

// Null and host names both give -1, which makeSocketAddress takes as the sign to try a lookup.
int32_t addressFamilyOf(const char *text) {
    if (isIpv4Address(text)) return AF_INET;
    if (isIpv6Address(text)) return AF_INET6;
    return -1;
}

int32_t classifyAddress(const char *text) {
    if (text == nullptr) {
        return kAddressNone;
    }
    in_addr v4;
    if (inet_pton(AF_INET, text, &v4) == 1) {
        // Host byte order puts the first number in the top bits, where 1110 marks multicast: a
        // first number of 239 is 0xEF, and the shift by 28 leaves 0xE, while 192 (0xC0) leaves
        // 0xC.
        uint32_t host = ntohl(v4.s_addr);
        return (host >> 28) == 0xE ? kAddressIpv4Multicast : kAddressIpv4Unicast;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, text, &v6) == 1) {
        // IPv6 multicast is told by a first byte of 0xFF; the address is a byte array, so no byte
        // order conversion is needed.
        return v6.s6_addr[0] == 0xFF ? kAddressIpv6Multicast : kAddressIpv6Unicast;
    }
    return kAddressNone;
}

const char *loopbackAddressFor(int32_t family) {
    if (family == AF_INET) return "127.0.0.1";
    if (family == AF_INET6) return "::1";
    return nullptr;
}

// Returns the number of bytes written to out, or -1 after logging an error. A literal sets its own
// family; wantedFamily narrows only the lookup of a host name. out therefore needs room for a
// sockaddr_in6 unless the text is known to give IPv4.
int32_t makeSocketAddress(const char *text, int32_t port, sockaddr *out, int32_t wantedFamily) {
    const char *shown = text != nullptr ? text : "";
    uint16_t networkPort = htons(static_cast<uint16_t>(port));
    sockaddr_storage resolved{};
    // 0 stands for unresolved: a null out, a null or empty text, an overlong name and a failed
    // lookup all keep or get it and end at the error below.
    int32_t family = 0;

    if (out != nullptr && text != nullptr && text[0] != '\0') {
        family = addressFamilyOf(text);
        if (family == -1) {
            // The one branch that can block the caller, for as long as resolveHostName waits; an
            // overlong name is turned down without a lookup.
            family = strlen(text) <= kMaxHostNameLength ? resolveHostName(text, wantedFamily, resolved) : 0;
        } else if (family == AF_INET) {
            inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in &>(resolved).sin_addr);
        } else {
            inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6 &>(resolved).sin6_addr);
        }
    }

    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = networkPort;
        // Only the address comes from the lookup; the port is the caller's. Building a zeroed
        // local and copying its bytes also leaves no stray values in the padding of out.
        address.sin_addr = reinterpret_cast<const sockaddr_in &>(resolved).sin_addr;
        memcpy(out, &address, sizeof(address));
        return sizeof(address);
    }
    if (family == AF_INET6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = networkPort;
        address.sin6_addr = reinterpret_cast<const sockaddr_in6 &>(resolved).sin6_addr;
        // A link-local address resolved from a name keeps its interface.
        address.sin6_scope_id = reinterpret_cast<const sockaddr_in6 &>(resolved).sin6_scope_id;
        memcpy(out, &address, sizeof(address));
        return sizeof(address);
    }
    if (ILogger *log = loggerFor(kLogError)) {
        log->error("IP", "failed to resolve address '%s'", shown);
    }
    return -1;
}

// Reads the family from the socket's local address, which Linux reports even before a bind. 0
// covers both a failed call and a family other than the two IP ones.
int32_t socketAddressFamily(int socket) {
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        return 0;
    }
    if (local.ss_family == AF_INET || local.ss_family == AF_INET6) {
        return local.ss_family;
    }
    return 0;
}

// Works as best effort: each option is tried whatever happened to the one before, a refusal shows
// only in the debug log, and the result is 0 in either case.
int32_t setSocketQos(int socket, int32_t priority) {
    // The DSCP fills the upper six bits of the traffic class byte and the lower two belong to ECN,
    // hence the shift: priority 1 gives 38 << 2 = 152, and other nonzero priorities give 46 << 2 =
    // 184.
    int32_t dscp = priority == 0 ? 0 : priority == 1 ? 38 : 46;
    int32_t trafficClass = dscp << 2;

    if (socketAddressFamily(socket) == AF_INET) {
        logQosResult("IP_TOS", setIntOption(socket, IPPROTO_IP, IP_TOS, trafficClass), trafficClass);
    } else {
        logQosResult("IPV6_TCLASS", setIntOption(socket, IPPROTO_IPV6, IPV6_TCLASS, trafficClass), trafficClass);
        logQosResult("IPV6_RECVTCLASS", setIntOption(socket, IPPROTO_IPV6, IPV6_RECVTCLASS, trafficClass),
                     trafficClass);
    }

    // After the traffic class: setting IP_TOS also rewrites the socket priority.
    int32_t socketPriority = platformSocketPriorityFor(priority);
    int rc = platformSetSocketTrafficPriority(socket, priority);
    if (ILogger *log = loggerFor(kLogDebug)) {
        if (rc == 0) {
            log->debug("QOS", "[SO_PRIORITY] set socket priority to %d", socketPriority);
        } else {
            log->debug("QOS", "[SO_PRIORITY] setsockopt setting socket priority to %d failed with error, rc=%d",
                       socketPriority, rc);
        }
    }
    return 0;
}

// A ttl below 1 leaves the socket as it is and counts as success. Otherwise the result is 0, -1
// when the socket has no IP family, or the errno value of the first option that was refused.
int32_t setSocketTtl(int socket, int32_t ttl) {
    if (ttl < 1) {
        return 0;
    }
    int32_t family = socketAddressFamily(socket);
    if (family != AF_INET && family != AF_INET6) {
        return -1;
    }
    // Multicast TTL and hops only exist for datagram sockets.
    bool stream = socketType(socket) == SOCK_STREAM;
    if (family == AF_INET) {
        int rc = setIntOption(socket, IPPROTO_IP, IP_TTL, ttl);
        // Multicast has a limit of its own, 1 by default, so without this step datagrams to a
        // group would not pass the first router whatever IP_TTL says.
        if (rc == 0 && !stream) {
            rc = setIntOption(socket, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
        }
        if (rc != 0) {
            if (ILogger *log = loggerFor(kLogWarning)) {
                log->warning("TTL", "[IP_TTL] setting socket ttl to %d failed with error, rc=%d", ttl, rc);
            }
            return rc;
        }
        if (ILogger *log = loggerFor(kLogDebug)) {
            log->debug("TTL", "[IP_TTL] set socket ttl to %d", ttl);
        }
        return 0;
    }

    int rc = setIntOption(socket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, ttl);
    if (rc == 0 && !stream) {
        rc = setIntOption(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, ttl);
    }
    if (rc != 0) {
        // On a stream socket the refusal is only returned, not logged.
        if (!stream) {
            if (ILogger *log = loggerFor(kLogWarning)) {
                log->warning("TTL", "[IPV6_HOPLIMIT] setting socket ttl to %d failed with error, rc=%d", ttl, rc);
            }
        }
        return rc;
    }
    if (ILogger *log = loggerFor(kLogDebug)) {
        log->debug("TTL", "[IPV6_HOPLIMIT] set socket ttl to %d", ttl);
    }
    return 0;
}

// The option has to be set before bind to have an effect on that bind.
bool setSocketReuseAddress(int socket, bool enable) {
    return setIntOption(socket, SOL_SOCKET, SO_REUSEADDR, enable ? 1 : 0) == 0;
}

// The argument names the blocking state: true makes the socket blocking, false non-blocking.
// FIONBIO counts the other way round, hence the inversion.
bool setSocketNonBlocking(int socket, bool blocking) {
    if (socket < 0) {
        return false;
    }
    int nonBlocking = blocking ? 0 : 1;
    return ioctl(socket, FIONBIO, &nonBlocking) == 0;
}

// Receives one message together with its sender and the address it was sent to. The destination
// arrives only if packet information has been enabled on the socket. A null buffer is accepted
// with length 0 only.
int64_t recvFromWithDestination(int socket, void *buffer, int32_t length, int32_t flags, sockaddr *source,
                                sockaddr *destination) {
    if (length < 0 || (buffer == nullptr && length > 0)) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_storage sender;
    // Control headers are read in place through the CMSG macros, so the byte array needs the
    // alignment of cmsghdr.
    alignas(cmsghdr) unsigned char control[1024];
    iovec part{buffer, static_cast<size_t>(length)};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof(sender);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);

    // message is passed by reference, so receivedMessage sees the lengths and flags that recvmsg
    // has filled in by the time its body runs.
    return receivedMessage(message, recvmsg(socket, &message, flags), source, destination);
}

// Checks and unpacks a message that has already been received. msg_name must point to a
// sockaddr_storage, even when source is null. Returns received unchanged, or -1 with errno; a
// failed receive keeps the errno it came with.
int64_t receivedMessage(const msghdr &message, int64_t received, sockaddr *source, sockaddr *destination) {
    const sockaddr_storage &sender = *static_cast<const sockaddr_storage *>(message.msg_name);
    if (received < 0) {
        return -1;
    }
    // A cut datagram or cut packet information is dropped rather than handed
    // on as if it were whole.
    if ((message.msg_flags & MSG_TRUNC) != 0) {
        errno = EMSGSIZE;
        return -1;
    }
    if ((message.msg_flags & MSG_CTRUNC) != 0) {
        errno = ENOBUFS;
        return -1;
    }

    // source stays untouched when the system gave no sender, as on a connected stream, or one too
    // short for its family, so the caller should initialise it.
    if (source != nullptr) {
        if (sender.ss_family == AF_INET && message.msg_namelen >= sizeof(sockaddr_in)) {
            memcpy(source, &sender, sizeof(sockaddr_in));
        } else if (sender.ss_family == AF_INET6 && message.msg_namelen >= sizeof(sockaddr_in6)) {
            memcpy(source, &sender, sizeof(sockaddr_in6));
        }
    }

    if (destination != nullptr) {
        // The cast only satisfies the macro's signature; the message is not modified. destination
        // stays as it was when no packet information is found.
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(const_cast<msghdr *>(&message), header)) {
            if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO &&
                header->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
                in_pktinfo info;
                // Copied out because the data in the control buffer need not be aligned for the
                // structure.
                memcpy(&info, CMSG_DATA(header), sizeof(info));
                sockaddr_in address{};
                address.sin_family = AF_INET;
                // ipi_addr is the destination in the packet's header, so for multicast it is the
                // group and not the local interface address. Packet information holds no port, and
                // sin_port stays 0.
                address.sin_addr = info.ipi_addr;
                memcpy(destination, &address, sizeof(address));
                break;
            }
            if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO &&
                header->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
                in6_pktinfo info;
                memcpy(&info, CMSG_DATA(header), sizeof(info));
                sockaddr_in6 address{};
                address.sin6_family = AF_INET6;
                address.sin6_addr = info.ipi6_addr;
                memcpy(destination, &address, sizeof(address));
                break;
            }
        }
    }
    return received;
}

}  // namespace Utils
