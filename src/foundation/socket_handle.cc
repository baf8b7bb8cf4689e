/*
 * Manages a socket descriptor that is closed on destruction unless notOwned is set, and caches its
 * local port. Moving hands over all three fields and resets the source, so that two handles do not
 * close one descriptor.
 */
#include "foundation/socket_handle.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

SocketHandle::~SocketHandle() { close(); }

SocketHandle::SocketHandle(SocketHandle &&other) noexcept
    : socket(std::exchange(other.socket, -1)),
      cachedPort(std::exchange(other.cachedPort, 0)),
      notOwned(std::exchange(other.notOwned, false)) {}

SocketHandle &SocketHandle::operator=(SocketHandle &&other) noexcept {
    if (this != &other) {
        close();
        socket = std::exchange(other.socket, -1);
        cachedPort = std::exchange(other.cachedPort, 0);
        notOwned = std::exchange(other.notOwned, false);
    }
    return *this;
}

void SocketHandle::close() {
    if (notOwned) {
        return;
    }
    if (isValid()) {
        ::close(socket);
    }
    socket = -1;
    cachedPort = 0;
}

void SocketHandle::shutdownAndClose() {
    if (notOwned) {
        return;
    }
    // Shutdown acts on the connection itself, even if a duplicated descriptor keeps it open; it
    // must come first because close forgets the descriptor.
    if (isValid()) {
        ::shutdown(socket, SHUT_RDWR);
    }
    close();
}

uint16_t SocketHandle::localPort() {
    if (cachedPort != 0) {
        return cachedPort;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (!isValid() || getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        return 0;
    }
    if (local.ss_family == AF_INET) {
        // Kept in network byte order: port 5000 (0x1388) reads as 34835 (0x8813) on a
        // little-endian machine. An unbound socket gives 0, which the next call queries again.
        cachedPort = reinterpret_cast<const sockaddr_in &>(local).sin_port;
    } else if (local.ss_family == AF_INET6) {
        cachedPort = reinterpret_cast<const sockaddr_in6 &>(local).sin6_port;
    }
    return cachedPort;
}
