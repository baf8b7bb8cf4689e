#include "discovery/device_location.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "http/http_parser.h"

namespace {

// An IPv4 address (4 bytes) or an IPv6 one (16); an IPv4-mapped IPv6
// address counts as the IPv4 address it carries, so that a notice heard on
// a dual-stack socket compares equal to a URL written in dotted form.
struct IpAddress {
    int family = AF_UNSPEC;
    uint8_t bytes[16] = {};

    bool operator==(const IpAddress &other) const {
        return family == other.family && memcmp(bytes, other.bytes, family == AF_INET ? 4 : 16) == 0;
    }
};

const uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

IpAddress fromV6(const in6_addr &address) {
    IpAddress ip;
    if (memcmp(address.s6_addr, kV4MappedPrefix, sizeof(kV4MappedPrefix)) == 0) {
        ip.family = AF_INET;
        memcpy(ip.bytes, address.s6_addr + 12, 4);
    } else {
        ip.family = AF_INET6;
        memcpy(ip.bytes, address.s6_addr, 16);
    }
    return ip;
}

bool fromSocketAddress(const uint8_t *bytes, size_t length, IpAddress &out) {
    if (bytes == nullptr || length < sizeof(sa_family_t)) return false;
    sockaddr_storage storage{};
    memcpy(&storage, bytes, std::min(length, sizeof(storage)));
    if (storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        out.family = AF_INET;
        memcpy(out.bytes, &reinterpret_cast<const sockaddr_in &>(storage).sin_addr, 4);
        return true;
    }
    if (storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        out = fromV6(reinterpret_cast<const sockaddr_in6 &>(storage).sin6_addr);
        return true;
    }
    return false;
}

// Only the strict written forms: "127.1" or "0x7f.0.0.1", which the
// resolver would also take, are no address here.
bool fromText(const char *text, IpAddress &out) {
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1) {
        out.family = AF_INET;
        memcpy(out.bytes, &v4, 4);
        return true;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text, &v6) == 1) {
        out = fromV6(v6);
        return true;
    }
    return false;
}

// Loopback, link-local, multicast, unspecified (and the rest of 0.0.0.0/8
// and 240.0.0.0/4, broadcast included, which no device answers from).
bool isReserved(const IpAddress &ip) {
    const uint8_t *b = ip.bytes;
    if (ip.family == AF_INET) {
        return b[0] == 0 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || b[0] >= 224;
    }
    static const uint8_t kZero[15] = {};
    const bool zeroHead = memcmp(b, kZero, 15) == 0;
    return (zeroHead && (b[15] == 0 || b[15] == 1)) || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || b[0] == 0xFF;
}

}  // namespace

const char *deviceLocationRefusal(const std::string &location, const uint8_t *senderAddress,
                                  size_t senderAddressLength) {
    // The same parser the fetch takes the host from.
    std::string text = location;
    Utils::UrlParts parts;
    if (Utils::parseUrl(&parts, &text[0]) != 0 || parts.scheme == nullptr ||
        (strcasecmp(parts.scheme, "http") != 0 && strcasecmp(parts.scheme, "https") != 0)) {
        return "it is not an http or https URL";
    }
    IpAddress host;
    if (parts.host == nullptr || !fromText(parts.host, host)) return "its host is not an IP address";
    if (isReserved(host)) return "its host is a loopback, link-local, multicast or unspecified address";
    IpAddress sender;
    if (!fromSocketAddress(senderAddress, senderAddressLength, sender)) return "the notice has no sender address";
    if (!(host == sender)) return "its host is not the address the notice came from";
    return nullptr;
}

std::string senderAddressText(const uint8_t *senderAddress, size_t senderAddressLength) {
    IpAddress sender;
    if (!fromSocketAddress(senderAddress, senderAddressLength, sender)) return "?";
    char text[INET6_ADDRSTRLEN] = {0};
    if (inet_ntop(sender.family, sender.bytes, text, sizeof(text)) == nullptr) return "?";
    return text;
}
