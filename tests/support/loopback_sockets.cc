#include "support/loopback_sockets.h"

#include <arpa/inet.h>
#include <unistd.h>

int openLoopbackSocket(int family, int type) {
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto &v4 = reinterpret_cast<sockaddr_in &>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(v4);
    } else {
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
    socklen_t length = sizeof(address);
    return getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) == 0;
}

bool hostHasIpv6Loopback() {
    int fd = openLoopbackSocket(AF_INET6, SOCK_DGRAM);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}
