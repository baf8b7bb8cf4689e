/*
 * Opens sockets bound to a loopback address with a port the kernel picks, and probes what the
 * host's network stack supports. The IPv6 probe simply tries such a bind, while the timestamp
 * probe sends datagrams to a bound receiver and measures how old their stamps look when read.
 */
#include "support/loopback_sockets.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

int openLoopbackSocket(int family, int type) {
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Zeroed, so the port stays 0 and bind picks a free one.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto &v4 = reinterpret_cast<sockaddr_in &>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(v4);
    } else {
        // Any family other than AF_INET is filled in as IPv6.
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        length = sizeof(v6);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool localAddressOf(int socket, sockaddr_storage &address) {
    // Goes in as the buffer's capacity and comes back as the address's size.
    socklen_t length = sizeof(address);
    return getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) == 0;
}

bool hostHasIpv6Loopback() {
    // Binding matters here: a socket can be created even where ::1 is not configured.
    int fd = openLoopbackSocket(AF_INET6, SOCK_DGRAM);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

bool waitForKernelReceiveStamps(int limitMs) {
    constexpr int kHeldMs = 30;
    const int receiver = openLoopbackSocket(AF_INET, SOCK_DGRAM);
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_storage target{};
    bool stamped = false;
    if (receiver >= 0 && sender >= 0 && localAddressOf(receiver, target) &&
        setsockopt(receiver, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        // The deadline is checked between rounds, and a failed send or receive ends the wait early
        // with false.
        while (!stamped && std::chrono::steady_clock::now() < deadline) {
            if (sendto(sender, "p", 1, 0, reinterpret_cast<sockaddr *>(&target), sizeof(sockaddr_in)) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kHeldMs));
            char byte = 0;
            iovec part{&byte, 1};
            alignas(cmsghdr) unsigned char control[256];
            // Built anew each round because recvmsg overwrites the control length.
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            if (recvmsg(receiver, &message, 0) != 1) break;
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
                 header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_TIMESTAMPNS) continue;
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(header), sizeof(stamp));
                // Both times are on the realtime clock. With now at 5.010 s and a stamp of 4.980 s
                // this is 1,000,000,000 + (10,000,000 - 980,000,000) = 30,000,000 ns, which passes
                // the 15 ms threshold below.
                const int64_t waitedNs = (now.tv_sec - stamp.tv_sec) * 1000000000LL + (now.tv_nsec - stamp.tv_nsec);
                // Stamped at the read, a datagram seems not to have waited.
                stamped = waitedNs >= kHeldMs / 2 * 1000000LL;
            }
        }
    }
    if (receiver >= 0) close(receiver);
    if (sender >= 0) close(sender);
    return stamped;
}
