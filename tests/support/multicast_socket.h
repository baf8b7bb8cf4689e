/*
 * Sets up one IPv4 UDP socket whose multicast traffic leaves through the loopback interface, and
 * for a listener also binds it and joins the group. Callers check ok() after construction, then
 * use send() and receive(); the destructor closes the descriptor.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

// A plain UDP socket on 127.0.0.1 that sends to and/or listens on a
// multicast address over the loopback interface: the outside talker or
// listener of a group in tests.
class MulticastSocket {
public:
    MulticastSocket(const char *group, int32_t port, bool listen) {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        // Must come before bind, so that several listeners can share the group's port.
        setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback));
        const unsigned char loop = 1;
        // Lets listeners on this same host receive what is sent.
        setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
        destination_.sin_family = AF_INET;
        destination_.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, group, &destination_.sin_addr);
        // A sender needs no bind or membership; ok() then tells only whether the socket was
        // created.
        if (!listen) return;
        sockaddr_in bound = destination_;
        // Bound to the group address rather than to any address, so datagrams sent to other
        // destinations on this port are not delivered here.
        ok_ = bind(socket_, reinterpret_cast<sockaddr *>(&bound), sizeof(bound)) == 0;
        ip_mreq membership{};
        membership.imr_multiaddr = destination_.sin_addr;
        membership.imr_interface = loopback;
        ok_ = ok_ && setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0;
    }
    ~MulticastSocket() {
        if (socket_ >= 0) close(socket_);
    }
    MulticastSocket(const MulticastSocket &) = delete;
    MulticastSocket &operator=(const MulticastSocket &) = delete;

    bool ok() const { return socket_ >= 0 && ok_; }
    void send(const std::vector<uint8_t> &bytes) {
        sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&destination_),
               sizeof(destination_));
    }
    // The next datagram, or empty after waitMs.
    std::vector<uint8_t> receive(int waitMs) {
        pollfd descriptor{socket_, POLLIN, 0};
        if (poll(&descriptor, 1, waitMs) <= 0) return {};
        // Larger than any UDP payload, so nothing is cut off.
        uint8_t bytes[65536];
        const ssize_t n = recv(socket_, bytes, sizeof(bytes), 0);
        // An empty datagram or a failed read looks the same as a timeout.
        return n > 0 ? std::vector<uint8_t>(bytes, bytes + n) : std::vector<uint8_t>();
    }

private:
    int socket_ = -1;
    bool ok_ = true;
    sockaddr_in destination_{};
};
