/*
 * Checks the socket and address helpers in Utils against real loopback sockets, the system
 * resolver and the host's own interface list. Most socket tests follow one path: open a socket,
 * apply a setting through Utils, then read the option back from the kernel, so that the effect is
 * tested and not just the return value. Where the log text is part of the contract, a LogCapture
 * is opened before the call and searched afterwards. The datagram tests share a fixture that runs
 * once per address family with a sender and a non-blocking receiver. IPv6 socket cases are left
 * out on a host without an IPv6 loopback.
 */
#include "foundation/network_utils.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/log_capture.h"
#include "support/loopback_sockets.h"

namespace {

// Closes the descriptor at the end of a test.
struct Fd {
    explicit Fd(int value) : fd(value) {}
    ~Fd() {
        // A socket that could not be opened is held as -1, and this check keeps close from being
        // called for it.
        if (fd >= 0) close(fd);
    }
    // Two copies would close the same number twice, and the second close could hit a descriptor
    // opened in between.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int fd;
};

// Reads an integer option back from the kernel. EXPECT_EQ records a failed getsockopt but lets the
// function go on, so the odd start value is what the caller then gets, and it matches none of the
// expected settings.
int intOption(int fd, int level, int option) {
    int value = -12345;
    socklen_t length = sizeof(value);
    EXPECT_EQ(getsockopt(fd, level, option, &value, &length), 0) << strerror(errno);
    return value;
}

// Formats the address without its port or scope. A family other than IPv4 or IPv6 leaves the
// zeroed buffer alone and gives an empty string. INET6_ADDRSTRLEN has room for the longer of the
// two forms.
std::string addressText(const sockaddr *address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof(text));
    } else if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof(text));
    }
    return text;
}

// Returns the port in network byte order: callers compare two such values directly, compare with
// 0, or convert with ntohs first. A family other than AF_INET is read as IPv6.
uint16_t portOf(const sockaddr_storage &address) {
    return address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in &>(address).sin_port
                                        : reinterpret_cast<const sockaddr_in6 &>(address).sin6_port;
}

}  // namespace

TEST(NetworkUtils, ClassifiesAddressTexts) {
    struct Case {
        const char *text;
        int32_t expected;
    } cases[] = {
        {"224.0.0.1", Utils::kAddressIpv4Multicast},
        {"239.255.255.255", Utils::kAddressIpv4Multicast},
        {"240.0.0.1", Utils::kAddressIpv4Unicast},
        {"223.255.255.255", Utils::kAddressIpv4Unicast},
        {"127.0.0.1", Utils::kAddressIpv4Unicast},
        {"ff02::1", Utils::kAddressIpv6Multicast},
        {"::1", Utils::kAddressIpv6Unicast},
        {"fe80::1", Utils::kAddressIpv6Unicast},
        {"", Utils::kAddressNone},
        {"localhost", Utils::kAddressNone},
        {"1.2.3", Utils::kAddressNone},
        {"256.0.0.1", Utils::kAddressNone},
        {nullptr, Utils::kAddressNone},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Utils::classifyAddress(c.text), c.expected) << (c.text ? c.text : "(null)");
    }
}

TEST(NetworkUtils, AddressFamiliesAndLoopbacks) {
    EXPECT_EQ(Utils::addressFamilyOf("10.1.2.3"), AF_INET);
    EXPECT_EQ(Utils::addressFamilyOf("2001:db8::1"), AF_INET6);
    // A host name gives -1 like null does, even if it could be resolved, because only literals
    // have a family here.
    EXPECT_EQ(Utils::addressFamilyOf("example.com"), -1);
    EXPECT_EQ(Utils::addressFamilyOf(nullptr), -1);
    EXPECT_TRUE(Utils::isIpv4Address("0.0.0.0"));
    EXPECT_FALSE(Utils::isIpv4Address("::"));
    EXPECT_TRUE(Utils::isIpv6Address("::"));
    EXPECT_FALSE(Utils::isIpv6Address("1.2.3.4"));
    EXPECT_STREQ(Utils::loopbackAddressFor(AF_INET), "127.0.0.1");
    EXPECT_STREQ(Utils::loopbackAddressFor(AF_INET6), "::1");
    // A family without an IP loopback gives null, so a caller must test the result before using it
    // as text.
    EXPECT_EQ(Utils::loopbackAddressFor(AF_UNIX), nullptr);
}

// The match is case-sensitive and covers the whole string: "WSS" and "wss " with a trailing space
// are as unknown as "https", and each gives -1.
TEST(NetworkUtils, LinkTransportNamesAreExact) {
    struct Case {
        const char *text;
        int32_t expected;
    } cases[] = {
        {"tcp", 0}, {"wss", 1}, {"quic", 2}, {"WSS", -1}, {"ssl", -1}, {"https", -1}, {"", -1}, {"wss ", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(linkTransportFromString(c.text), c.expected) << c.text;
    }
}

TEST(NetworkUtils, JoinAddresses) {
    NicInfo nic;
    // The separator goes between entries, so an empty list gives an empty string and two entries
    // give one ", ".
    EXPECT_EQ(nic.joinAddresses(), "");
    nic.addresses = {"10.0.0.1", "fe80::1"};
    EXPECT_EQ(nic.joinAddresses(), "10.0.0.1, fe80::1");
}

TEST(NetworkUtils, MakeSocketAddressFromLiterals) {
    sockaddr_storage out;
    // Filling the buffer with 0xAB makes a field that the call forgets to write show up as garbage
    // instead of passing as a lucky zero.
    memset(&out, 0xAB, sizeof(out));
    // The result is the length of the address structure written, as bind and sendto need it: 16
    // for sockaddr_in here and 28 for sockaddr_in6 further down.
    ASSERT_EQ(Utils::makeSocketAddress("10.0.0.1", 5000, reinterpret_cast<sockaddr *>(&out), 0), 16);
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(out);
    EXPECT_EQ(v4.sin_family, AF_INET);
    // The port is checked byte by byte so that the test does not depend on the host's byte order:
    // 5000 is 0x1388, which in network order is 0x13 followed by 0x88.
    const auto *portBytes = reinterpret_cast<const unsigned char *>(&v4.sin_port);
    EXPECT_EQ(portBytes[0], 0x13);
    EXPECT_EQ(portBytes[1], 0x88);
    EXPECT_EQ(addressText(reinterpret_cast<sockaddr *>(&out)), "10.0.0.1");

    // A literal is taken as it is, whatever family was wanted.
    memset(&out, 0xAB, sizeof(out));
    ASSERT_EQ(Utils::makeSocketAddress("fe80::1", 443, reinterpret_cast<sockaddr *>(&out), AF_INET), 28);
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(out);
    EXPECT_EQ(v6.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(v6.sin6_port), 443);
    // The buffer held 0xAB before, so these zeros must have been written by the call. The scope id
    // is 0 even for a link-local address, as the text names no interface.
    EXPECT_EQ(v6.sin6_flowinfo, 0u);
    EXPECT_EQ(v6.sin6_scope_id, 0u);
    EXPECT_EQ(addressText(reinterpret_cast<sockaddr *>(&out)), "fe80::1");
}

TEST(NetworkUtils, MakeSocketAddressResolvesHostNames) {
    sockaddr_storage out{};
    // With 0 as the wanted family the IPv4 result is expected, hence the length 16, even where the
    // host also maps localhost to ::1.
    ASSERT_EQ(Utils::makeSocketAddress("localhost", 80, reinterpret_cast<sockaddr *>(&out), 0), 16);
    EXPECT_EQ(addressText(reinterpret_cast<sockaddr *>(&out)), "127.0.0.1");
    EXPECT_EQ(ntohs(portOf(out)), 80);

    // A family that is neither IPv4 nor IPv6 resolves nothing.
    LogCapture log;
    EXPECT_EQ(Utils::makeSocketAddress("localhost", 80, reinterpret_cast<sockaddr *>(&out), 12345), -1);
    EXPECT_TRUE(log.has(kLogError, "IP", "failed to resolve address 'localhost'"));
}

TEST(NetworkUtils, MakeSocketAddressRefusesEmptyUnknownAndOverlongNames) {
    LogCapture log;
    sockaddr_storage out;
    memset(&out, 0xAB, sizeof(out));
    // This copy of the pattern is compared at the end, which shows that none of the refused calls
    // wrote to the output.
    sockaddr_storage untouched = out;

    EXPECT_EQ(Utils::makeSocketAddress("", 1, reinterpret_cast<sockaddr *>(&out), 0), -1);
    EXPECT_TRUE(log.has(kLogError, "IP", "failed to resolve address ''"));
    EXPECT_EQ(Utils::makeSocketAddress(nullptr, 1, reinterpret_cast<sockaddr *>(&out), 0), -1);

    // A label longer than 63 characters can never resolve; the resolver
    // refuses it without asking a name server.
    std::string unknown = "no-such-host-" + std::string(70, 'x') + ".invalid";
    // The first label has 13 + 70 = 83 characters, well over the limit of 63.
    EXPECT_EQ(Utils::makeSocketAddress(unknown.c_str(), 1, reinterpret_cast<sockaddr *>(&out), 0), -1);
    EXPECT_TRUE(log.has(kLogError, "IP", "failed to resolve address '" + unknown + "'"));

    // Longer than any DNS name: refused before any lookup, and logged whole
    // (no cut at 64 characters).
    std::string overlong(254, 'a');
    // A DNS name written as text has at most 253 characters, so 254 is the shortest length that is
    // too long.
    EXPECT_EQ(Utils::makeSocketAddress(overlong.c_str(), 1, reinterpret_cast<sockaddr *>(&out), 0), -1);
    EXPECT_TRUE(log.has(kLogError, "IP", "failed to resolve address '" + overlong + "'"));
    EXPECT_EQ(memcmp(&out, &untouched, sizeof(out)), 0);
}

TEST(NetworkUtils, SocketAddressFamily) {
    Fd v4(openLoopbackSocket(AF_INET, SOCK_DGRAM));
    ASSERT_GE(v4.fd, 0);
    EXPECT_EQ(Utils::socketAddressFamily(v4.fd), AF_INET);
    // The family is fixed when a socket is created, so it must be found without a bind or a
    // connection.
    Fd unbound(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(Utils::socketAddressFamily(unbound.fd), AF_INET);
    Fd local(socket(AF_UNIX, SOCK_DGRAM, 0));
    // A socket of another family and a bad descriptor both give 0, so the result does not tell the
    // two apart.
    EXPECT_EQ(Utils::socketAddressFamily(local.fd), 0);
    EXPECT_EQ(Utils::socketAddressFamily(-1), 0);
    if (hostHasIpv6Loopback()) {
        Fd v6(openLoopbackSocket(AF_INET6, SOCK_DGRAM));
        EXPECT_EQ(Utils::socketAddressFamily(v6.fd), AF_INET6);
    }
}

// The kernel keeps the DSCP in the upper six bits of the TOS byte, so 152 is code point 38 (38 *
// 4) and 184 is code point 46 (46 * 4). Priority 0 leaves both marks at 0 and 1 gives the middle
// level. The larger values in the table and -1 end up at the same level as 2.
TEST(NetworkUtils, QosMarksIpv4TrafficClassAndSocketPriority) {
    struct Case {
        int32_t priority;
        int tos;
        int socketPriority;
    } cases[] = {{0, 0, 0}, {1, 152, 4}, {2, 184, 6}, {3, 184, 6}, {7, 184, 6}, {-1, 184, 6}};
    for (const Case &c : cases) {
        // A new capture for each case means that the value 184, which occurs several times, has to
        // be logged again by each call.
        LogCapture log;
        Fd fd(openLoopbackSocket(AF_INET, SOCK_DGRAM));
        ASSERT_GE(fd.fd, 0);
        EXPECT_EQ(Utils::setSocketQos(fd.fd, c.priority), 0);
        EXPECT_EQ(intOption(fd.fd, IPPROTO_IP, IP_TOS), c.tos) << c.priority;
        // Linux also changes the socket priority when IP_TOS is set, so an explicit priority has
        // to be written after the traffic class to last. 6 is the highest value that needs no
        // extra privilege.
        EXPECT_EQ(intOption(fd.fd, SOL_SOCKET, SO_PRIORITY), c.socketPriority) << c.priority;
        EXPECT_TRUE(log.has(kLogDebug, "QOS", "[IP_TOS] set ip tos to " + std::to_string(c.tos)));
    }
}

TEST(NetworkUtils, QosMarksIpv6TrafficClass) {
    if (!hostHasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    LogCapture log;
    Fd fd(openLoopbackSocket(AF_INET6, SOCK_DGRAM));
    EXPECT_EQ(Utils::setSocketQos(fd.fd, 7), 0);
    EXPECT_EQ(intOption(fd.fd, IPPROTO_IPV6, IPV6_TCLASS), 184);
    // IPV6_RECVTCLASS is a switch for delivering the traffic class with received packets, and the
    // kernel keeps it as on or off. It is therefore tested for non-zero, although the log line
    // below names 184.
    EXPECT_NE(intOption(fd.fd, IPPROTO_IPV6, IPV6_RECVTCLASS), 0);
    EXPECT_EQ(intOption(fd.fd, SOL_SOCKET, SO_PRIORITY), 6);
    EXPECT_TRUE(log.has(kLogDebug, "QOS", "[IPV6_TCLASS] set ip tos to 184"));
    EXPECT_TRUE(log.has(kLogDebug, "QOS", "[IPV6_RECVTCLASS] set ip tos to 184"));
}

TEST(NetworkUtils, QosOnABadSocketOnlyLogs) {
    LogCapture log;
    // The result is 0 even for descriptor -1, so a caller cannot learn of the failure from the
    // return value, only from the log.
    EXPECT_EQ(Utils::setSocketQos(-1, 1), 0);
    bool failureLogged = false;
    for (const auto &line : log.lines()) {
        // One matching line is enough, wherever it stands. Only part of the text is compared,
        // which leaves the option name and the error number open.
        failureLogged |= line.tag == "QOS" && line.text.find("failed with error, rc=") != std::string::npos;
    }
    EXPECT_TRUE(failureLogged);
}

TEST(NetworkUtils, TtlSetsUnicastAndMulticastForIpv4) {
    LogCapture log;
    Fd udp(openLoopbackSocket(AF_INET, SOCK_DGRAM));
    EXPECT_EQ(Utils::setSocketTtl(udp.fd, 5), 0);
    EXPECT_EQ(intOption(udp.fd, IPPROTO_IP, IP_TTL), 5);
    // Unicast and multicast limits are separate options in the kernel. A call that set IP_TTL
    // alone would leave this one at its default of 1.
    EXPECT_EQ(intOption(udp.fd, IPPROTO_IP, IP_MULTICAST_TTL), 5);
    EXPECT_TRUE(log.has(kLogDebug, "TTL", "[IP_TTL] set socket ttl to 5"));

    // Stream sockets have no multicast TTL; the unicast one still applies.
    Fd tcp(openLoopbackSocket(AF_INET, SOCK_STREAM));
    // The result stays 0, so an option that this socket type lacks must not be reported as a
    // failure.
    EXPECT_EQ(Utils::setSocketTtl(tcp.fd, 7), 0);
    EXPECT_EQ(intOption(tcp.fd, IPPROTO_IP, IP_TTL), 7);
}

TEST(NetworkUtils, TtlSetsHopLimitsForIpv6) {
    if (!hostHasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    LogCapture log;
    Fd udp(openLoopbackSocket(AF_INET6, SOCK_DGRAM));
    EXPECT_EQ(Utils::setSocketTtl(udp.fd, 9), 0);
    EXPECT_EQ(intOption(udp.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS), 9);
    EXPECT_EQ(intOption(udp.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 9);
    // The log says IPV6_HOPLIMIT, which is neither of the two option names read back above, so
    // search the log for this text.
    EXPECT_TRUE(log.has(kLogDebug, "TTL", "[IPV6_HOPLIMIT] set socket ttl to 9"));

    Fd tcp(openLoopbackSocket(AF_INET6, SOCK_STREAM));
    EXPECT_EQ(Utils::setSocketTtl(tcp.fd, 9), 0);
    EXPECT_EQ(intOption(tcp.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS), 9);
}

TEST(NetworkUtils, TtlIgnoresZeroAndReportsFailures) {
    LogCapture log;
    Fd udp(openLoopbackSocket(AF_INET, SOCK_DGRAM));
    // The default TTL is a system setting, so it is read first instead of assumed. A TTL of 0 then
    // means "leave it as it is" and counts as success.
    int before = intOption(udp.fd, IPPROTO_IP, IP_TTL);
    EXPECT_EQ(Utils::setSocketTtl(udp.fd, 0), 0);
    EXPECT_EQ(intOption(udp.fd, IPPROTO_IP, IP_TTL), before);

    // IP_TTL takes values from 1 to 255, so the kernel refuses 300. The helper returns the
    // positive errno value here, whereas a socket that is neither IPv4 nor IPv6 gives -1, as the
    // end of this test shows.
    int rc = Utils::setSocketTtl(udp.fd, 300);
    EXPECT_EQ(rc, EINVAL);
    EXPECT_TRUE(log.has(kLogWarning, "TTL",
                        "[IP_TTL] setting socket ttl to 300 failed with error, rc=" + std::to_string(EINVAL)));

    Fd local(socket(AF_UNIX, SOCK_DGRAM, 0));
    EXPECT_EQ(Utils::setSocketTtl(local.fd, 5), -1);
}

TEST(NetworkUtils, ReuseAddressAndBlockingMode) {
    Fd fd(openLoopbackSocket(AF_INET, SOCK_DGRAM));
    EXPECT_TRUE(Utils::setSocketReuseAddress(fd.fd, true));
    EXPECT_EQ(intOption(fd.fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_TRUE(Utils::setSocketReuseAddress(fd.fd, false));
    EXPECT_EQ(intOption(fd.fd, SOL_SOCKET, SO_REUSEADDR), 0);

    // The argument stands for blocking: false sets O_NONBLOCK and true clears it. Both directions
    // are read back from the descriptor flags.
    EXPECT_TRUE(Utils::setSocketNonBlocking(fd.fd, false));
    EXPECT_NE(fcntl(fd.fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(Utils::setSocketNonBlocking(fd.fd, true));
    EXPECT_EQ(fcntl(fd.fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_FALSE(Utils::setSocketNonBlocking(-1, false));
    EXPECT_FALSE(Utils::setSocketReuseAddress(-1, true));
}

TEST(NetworkUtils, HostName) {
    char expected[256] = {};
    // gethostname need not terminate a name that it cuts short, so the last byte is held back and
    // the zeroed array supplies the end.
    ASSERT_EQ(gethostname(expected, sizeof(expected) - 1), 0);
    EXPECT_EQ(Utils::getHostName(), expected);
}

// Each TEST_P body runs once for AF_INET and once for AF_INET6. sender_ sends to the address of
// receiver_, and its own address serves as the expected source. The descriptors start at -1
// because TearDown also runs after a skipped or half-finished SetUp.
class RecvFromWithDestination : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        family_ = GetParam();
        if (family_ == AF_INET6 && !hostHasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
        receiver_ = openLoopbackSocket(family_, SOCK_DGRAM);
        sender_ = openLoopbackSocket(family_, SOCK_DGRAM);
        ASSERT_GE(receiver_, 0);
        ASSERT_GE(sender_, 0);
        ASSERT_TRUE(localAddressOf(receiver_, receiverAddress_));
        ASSERT_TRUE(localAddressOf(sender_, senderAddress_));
        // False makes the receiver non-blocking. receive depends on that for its polling, and
        // reading the empty queue in the last test would otherwise wait forever.
        Utils::setSocketNonBlocking(receiver_, false);
    }
    void TearDown() override {
        if (receiver_ >= 0) close(receiver_);
        if (sender_ >= 0) close(sender_);
    }
    // The kernel hands over a datagram's destination address only if this option is on, so a test
    // that expects one calls this before it sends. IPv4 and IPv6 use different options for it.
    void enablePacketInfo() {
        int on = 1;
        if (family_ == AF_INET) {
            ASSERT_EQ(setsockopt(receiver_, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)), 0);
        } else {
            ASSERT_EQ(setsockopt(receiver_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)), 0);
        }
    }
    // The length has to match the family, because receiverAddress_ is a sockaddr_storage and
    // larger than either address type. An empty payload still sends a datagram, and sendto then
    // returns 0. A failed ASSERT leaves this helper but not the test that called it.
    void send(const std::string &payload) {
        socklen_t length = family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        ASSERT_EQ(sendto(sender_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&receiverAddress_),
                         length),
                  static_cast<ssize_t>(payload.size()));
    }
    // Waits for a datagram to arrive, then receives it.
    int64_t receive(void *buffer, int32_t length, sockaddr_storage *source, sockaddr_storage *destination) {
        // Tries up to 2000 times with a pause of 1 ms, so it gives up after two seconds or a
        // little more. EAGAIN means that nothing has arrived yet. Another error, such as EMSGSIZE,
        // is returned at once, with errno still intact for the caller.
        for (int i = 0; i < 2000; ++i) {
            int64_t n = Utils::recvFromWithDestination(receiver_, buffer, length, 0,
                                                       reinterpret_cast<sockaddr *>(source),
                                                       reinterpret_cast<sockaddr *>(destination));
            if (n >= 0 || errno != EAGAIN) return n;
            usleep(1000);
        }
        return -1;
    }
    const char *loopback() const { return Utils::loopbackAddressFor(family_); }

    int family_ = 0;
    int receiver_ = -1;
    int sender_ = -1;
    sockaddr_storage receiverAddress_{};
    sockaddr_storage senderAddress_{};
};

TEST_P(RecvFromWithDestination, ReportsSourceAndDestination) {
    enablePacketInfo();
    send("hello");
    char buffer[64];
    sockaddr_storage source;
    sockaddr_storage destination;
    memset(&source, 0xAB, sizeof(source));
    memset(&destination, 0xAB, sizeof(destination));
    ASSERT_EQ(receive(buffer, sizeof(buffer), &source, &destination), 5);
    // The buffer is not zero-terminated, so the string is built from the received length.
    EXPECT_EQ(std::string(buffer, 5), "hello");

    EXPECT_EQ(source.ss_family, family_);
    EXPECT_EQ(addressText(reinterpret_cast<sockaddr *>(&source)), loopback());
    // Both ports are in network byte order and can be compared without conversion.
    EXPECT_EQ(portOf(source), portOf(senderAddress_));

    EXPECT_EQ(destination.ss_family, family_);
    EXPECT_EQ(addressText(reinterpret_cast<sockaddr *>(&destination)), loopback());
    // Packet info carries an address but no port, so the destination port is written as 0.
    EXPECT_EQ(portOf(destination), 0);
    if (family_ == AF_INET6) {
        EXPECT_EQ(reinterpret_cast<sockaddr_in6 &>(destination).sin6_scope_id, 0u);
    }
}

// Without packet info the destination keeps the caller's bytes unchanged. A caller that must know
// whether an address was reported has to set the buffer to a known value first. This also covers a
// null source.
TEST_P(RecvFromWithDestination, LeavesDestinationAloneWithoutPacketInfo) {
    send("x");
    char buffer[8];
    sockaddr_storage destination;
    memset(&destination, 0xAB, sizeof(destination));
    sockaddr_storage untouched = destination;
    ASSERT_EQ(receive(buffer, sizeof(buffer), nullptr, &destination), 1);
    EXPECT_EQ(memcmp(&destination, &untouched, sizeof(destination)), 0);
}

TEST_P(RecvFromWithDestination, DropsTruncatedDatagrams) {
    enablePacketInfo();
    // 100 bytes do not fit into the buffer of 16, and the call must say so instead of passing off
    // the first 16 as a whole datagram. The second datagram is queued before the first is read, so
    // it also shows how much the failed call consumed.
    send(std::string(100, 'a'));
    send("ok");
    char buffer[16];
    EXPECT_EQ(receive(buffer, sizeof(buffer), nullptr, nullptr), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // The cut datagram is gone; the next one comes whole.
    ASSERT_EQ(receive(buffer, sizeof(buffer), nullptr, nullptr), 2);
    EXPECT_EQ(std::string(buffer, 2), "ok");
}

TEST_P(RecvFromWithDestination, EmptyDatagramsAndBadArguments) {
    send("");
    char buffer[8];
    // 0 means that an empty datagram was received. An empty queue is different: it gives -1 with
    // EAGAIN, as the next call shows.
    EXPECT_EQ(receive(buffer, sizeof(buffer), nullptr, nullptr), 0);
    EXPECT_EQ(Utils::recvFromWithDestination(receiver_, buffer, sizeof(buffer), 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    // A negative length would become a huge size if it were converted to size_t, so it has to fail
    // instead.
    EXPECT_EQ(Utils::recvFromWithDestination(receiver_, buffer, -1, 0, nullptr, nullptr), -1);
    EXPECT_EQ(Utils::recvFromWithDestination(-1, buffer, sizeof(buffer), 0, nullptr, nullptr), -1);
}

// The lambda gives the two runs readable names, so a result line ends in /Ipv4 or /Ipv6 instead of
// an index.
INSTANTIATE_TEST_SUITE_P(Families, RecvFromWithDestination, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto &info) { return info.param == AF_INET ? "Ipv4" : "Ipv6"; });

// The expected addresses come from getifaddrs, so the test also holds on a host with extra
// loopback addresses or without IPv6. Multisets are compared so that an address reported twice
// counts as a difference, which a plain set would hide.
TEST(NetworkInterfaces, LoopbackGivesOneRecordPerAddress) {
    // What the host itself reports for "lo".
    std::multiset<std::string> expected;
    ifaddrs *list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        // ifa_addr may be null for an interface without an address, so this is tested before the
        // family is read.
        if (entry->ifa_addr == nullptr || strcmp(entry->ifa_name, "lo") != 0) continue;
        if (entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6) {
            expected.insert(addressText(entry->ifa_addr));
        }
    }
    // The addresses have been copied as text by now. Freeing comes before the next assertion,
    // which can leave the function.
    freeifaddrs(list);
    ASSERT_FALSE(expected.empty());

    std::multiset<std::string> found;
    std::vector<NicInfo> nics = Utils::enumerateNetworkInterfaces();
    for (const NicInfo &nic : nics) {
        if (strcmp(nic.name, "lo") != 0) continue;
        EXPECT_STREQ(nic.friendlyName, "lo");
        EXPECT_TRUE(nic.isLoopback);
        EXPECT_TRUE(nic.family == AF_INET || nic.family == AF_INET6);
        EXPECT_EQ(Utils::addressFamilyOf(nic.address), nic.family);
        // Each record holds its one address in nic.address, and the list that joinAddresses works
        // on stays empty.
        EXPECT_TRUE(nic.addresses.empty());
        found.insert(nic.address);
    }
    EXPECT_EQ(found, expected);

    // An interface's records are next to each other.
    std::set<std::string> finished;
    // Follows runs of equal names. When the name changes, the previous one is marked as finished,
    // and meeting a finished name again means that its records were split: with lo, eth0, lo the
    // third record fails.
    std::string current;
    for (const NicInfo &nic : nics) {
        if (current != nic.name) {
            EXPECT_EQ(finished.count(nic.name), 0u) << nic.name << " listed in two places";
            if (!current.empty()) finished.insert(current);
            current = nic.name;
        }
    }
}

TEST(NetworkInterfaces, LookupsByNameAndFamily) {
    NicInfo nic;
    ASSERT_TRUE(Utils::findNetworkInterface("lo", AF_INET, nic));
    EXPECT_STREQ(nic.address, "127.0.0.1");
    EXPECT_EQ(nic.family, AF_INET);

    std::string address;
    ASSERT_TRUE(Utils::getNetworkInterfaceAddress("lo", AF_INET, address));
    EXPECT_EQ(address, "127.0.0.1");

    NicInfo untouched;
    // The marker shows that a failed lookup leaves the caller's record as it was. The address
    // string gets the same test below.
    snprintf(untouched.name, sizeof(untouched.name), "marker");
    EXPECT_FALSE(Utils::findNetworkInterface("no-such-nic", AF_INET, untouched));
    EXPECT_STREQ(untouched.name, "marker");
    EXPECT_FALSE(Utils::findNetworkInterface(nullptr, AF_INET, untouched));
    address = "marker";
    EXPECT_FALSE(Utils::getNetworkInterfaceAddress("no-such-nic", AF_INET, address));
    EXPECT_EQ(address, "marker");
    // The interface exists, but no address of it has this family, so the lookup fails.
    EXPECT_FALSE(Utils::getNetworkInterfaceAddress("lo", 12345, address));
}

TEST(NetworkInterfaces, DefaultInterfaceIsNeverLoopback) {
    for (bool requireMulticast : {false, true}) {
        for (int family : {AF_INET, AF_INET6}) {
            NicInfo nic;
            // A host may have no suitable interface, so a false result is accepted. The conditions
            // apply when one is found.
            if (Utils::findDefaultNetworkInterface(nic, family, requireMulticast)) {
                EXPECT_FALSE(nic.isLoopback);
                EXPECT_TRUE(nic.available);
                EXPECT_EQ(nic.family, family);
                if (requireMulticast) {
                    EXPECT_TRUE(nic.supportsMulticast);
                }
            }
        }
    }
}
