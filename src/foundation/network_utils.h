#pragma once

// Network helpers shared by every socket user: the host's interface list,
// address texts and socket addresses, socket marking (traffic class, TTL,
// reuse, blocking mode), a receive call that also reports the datagram's local
// destination, and the relay link's transport names.
//
// Stateless; every function may be called from any thread. Families are the
// host's AF_INET / AF_INET6 (JSON uses 2 and 23, see platform/platform_net.h).
// Socket addresses written by these functions need room for a sockaddr_in6
// (28 bytes); a sockaddr_storage always fits.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

// One address of one network interface. An interface with two addresses gives
// two records with the same names and hardware address.
struct NicInfo {
    char name[256] = {};          // the interface name ("eth0")
    char friendlyName[256] = {};  // the same name: the host has no separate display name
    char description[256] = {};   // the same name as well
    int32_t family = 0;           // AF_INET or AF_INET6
    char address[128] = {};       // numeric text of the address
    bool available = false;       // interface up and running
    bool isLoopback = false;
    bool supportsMulticast = false;
    char hardwareAddress[128] = {};  // "AA:BB:..." or empty
    std::vector<std::string> addresses;  // further addresses; left empty on this host

    // The addresses list joined with ", ".
    std::string joinAddresses() const;
};

// Relay link transports.
constexpr int32_t kLinkTransportTcp = 0;
constexpr int32_t kLinkTransportWss = 1;
constexpr int32_t kLinkTransportQuic = 2;

// "tcp" 0, "wss" 1, "quic" 2; anything else (other spellings included) -1.
int32_t linkTransportFromString(const std::string &text);

namespace Utils {

// Classes returned by classifyAddress.
constexpr int32_t kAddressNone = 0;
constexpr int32_t kAddressIpv4Unicast = 1;
constexpr int32_t kAddressIpv4Multicast = 2;
constexpr int32_t kAddressIpv6Unicast = 3;
constexpr int32_t kAddressIpv6Multicast = 4;

// Longest host name makeSocketAddress accepts (the DNS limit).
constexpr size_t kMaxHostNameLength = 253;

// Interfaces: enumerated afresh on every call (start-up and configuration
// paths, never per packet). One record per IPv4/IPv6 address, interfaces in
// index order, addresses in the order the host lists them. Empty on failure.
std::vector<NicInfo> enumerateNetworkInterfaces();
// First record of the family whose name or friendly name equals the text.
// Copies it whole; false (out untouched) when none matches.
bool findNetworkInterface(const char *nameOrFriendlyName, int32_t family, NicInfo &out);
// As findNetworkInterface, but only records with an address; copies the address text.
bool getNetworkInterfaceAddress(const char *nameOrFriendlyName, int32_t family, std::string &out);
// First record of the family that is available, not loopback and, when asked,
// multicast capable.
bool findDefaultNetworkInterface(NicInfo &out, int32_t family, bool requireMulticast);
// The host's name; empty on failure.
std::string getHostName();

// Address texts.
bool isIpv4Address(const char *text);
bool isIpv6Address(const char *text);
// AF_INET or AF_INET6 for a literal address, -1 for anything else (host names too).
int32_t addressFamilyOf(const char *text);
// One of the kAddress* classes above.
int32_t classifyAddress(const char *text);
// "127.0.0.1", "::1", or null for another family.
const char *loopbackAddressFor(int32_t family);

// Fills `out` with the socket address of `text` and `port` and returns its
// length (16 or 28), or -1 after logging "failed to resolve address '%s'".
// A literal address is taken as it is. A host name (at most 253 characters)
// is resolved with a time limit of 2.5 s, for the wanted family: AF_INET,
// AF_INET6, or 0 for the first IPv4 address and else the first IPv6 one.
int32_t makeSocketAddress(const char *text, int32_t port, sockaddr *out, int32_t wantedFamily);
// Family of the socket's local address: AF_INET, AF_INET6, or 0 when unknown.
int32_t socketAddressFamily(int socket);

// Marks the socket's traffic by transmit priority: 0 best effort (DSCP 0),
// 1 control (DSCP 38), anything else voice (DSCP 46). Sets IP_TOS, or
// IPV6_TCLASS and IPV6_RECVTCLASS, to DSCP << 2, plus the matching socket
// priority. Failures are only logged; returns 0.
int32_t setSocketQos(int socket, int32_t priority);
// Sets the unicast and multicast TTL (IPv6: hop limits). A ttl below 1 changes
// nothing. 0 on success, the errno of the failure otherwise, -1 for a socket
// of another family.
int32_t setSocketTtl(int socket, int32_t ttl);
bool setSocketReuseAddress(int socket, bool enable);
// blocking true makes the socket blocking, false non-blocking.
bool setSocketNonBlocking(int socket, bool blocking);

// Receives one datagram. `source` (optional) gets the sender's address;
// `destination` (optional) gets the local address the datagram was sent to,
// with port 0, when the socket has IP_PKTINFO / IPV6_RECVPKTINFO enabled, and
// is left as it was otherwise. Returns the byte count (0 for an empty
// datagram) or -1 on failure, errno telling why; a datagram longer than
// `length` is a failure (EMSGSIZE) and is dropped. Uses stack buffers only.
int64_t recvFromWithDestination(int socket, void *buffer, int32_t length, int32_t flags, sockaddr *source,
                                sockaddr *destination);
// The same reading of one message that recvmsg (or recvmmsg, per message)
// filled: `received` is its result (byte count, or -1 with errno set), the
// message's name is a sockaddr_storage. For callers that receive in batches.
int64_t receivedMessage(const msghdr &message, int64_t received, sockaddr *source, sockaddr *destination);

}  // namespace Utils
