#pragma once

#include <cstdint>

// Owns one socket descriptor. Only -1 means "no socket": descriptor 0 is a
// valid socket when standard input was closed. A handle marked notOwned wraps a
// descriptor that belongs to someone else and never closes it.
// Not thread-safe: the owner uses it from one thread at a time.
class SocketHandle {
public:
    SocketHandle() = default;
    explicit SocketHandle(int fd, bool owned = true) : socket(fd), notOwned(!owned) {}
    // Closes an owned socket.
    ~SocketHandle();
    SocketHandle(const SocketHandle &) = delete;
    SocketHandle &operator=(const SocketHandle &) = delete;
    // Moving hands the descriptor over; the source is left without one.
    SocketHandle(SocketHandle &&other) noexcept;
    SocketHandle &operator=(SocketHandle &&other) noexcept;

    static bool isValid(int fd) { return fd != -1; }
    bool isValid() const { return isValid(socket); }

    // Nothing when notOwned; otherwise closes a valid descriptor and forgets it
    // (socket -1, cachedPort 0).
    void close();
    // As close, with a shutdown in both directions first.
    void shutdownAndClose();
    // The local port in network byte order, queried once and cached; 0 when
    // the query fails. Works for IPv4 and IPv6 sockets.
    uint16_t localPort();

    int socket = -1;
    uint16_t cachedPort = 0;  // network byte order, 0 until known
    bool notOwned = false;
};
