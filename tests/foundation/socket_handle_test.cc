/*
 * Checks when a socket descriptor is closed and by whom. Real loopback sockets are wrapped and the
 * kernel is asked whether the descriptor still exists, which tells a handle that merely forgot its
 * number from one that closed it. An owning handle closes on request, on destruction and when
 * another handle is moved into it; one created as not owning leaves the socket open throughout.
 */
#include "foundation/socket_handle.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/loopback_sockets.h"

namespace {

// F_GETFD fails on a closed descriptor. The system may hand the same number out again, so the
// question must come before another descriptor is opened.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    EXPECT_TRUE(localAddressOf(fd, address));
    // The port is left in network byte order, and localPort is compared with it unconverted.
    return address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in &>(address).sin_port
                                        : reinterpret_cast<sockaddr_in6 &>(address).sin6_port;
}

}  // namespace

TEST(SocketHandle, OnlyMinusOneIsInvalid) {
    EXPECT_FALSE(SocketHandle::isValid(-1));
    EXPECT_TRUE(SocketHandle::isValid(0));
    EXPECT_TRUE(SocketHandle::isValid(7));
    SocketHandle empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_EQ(empty.localPort(), 0);
}

TEST(SocketHandle, LocalPortForBothFamilies) {
    for (int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET6 && !hostHasIpv6Loopback()) continue;
        SocketHandle handle(openLoopbackSocket(family, SOCK_DGRAM));
        ASSERT_TRUE(handle.isValid());
        uint16_t expected = boundPort(handle.socket);
        ASSERT_NE(expected, 0);
        EXPECT_EQ(handle.localPort(), expected) << family;
        EXPECT_EQ(handle.cachedPort, expected);
    }
}

TEST(SocketHandle, CloseForgetsTheSocket) {
    int fd = openLoopbackSocket(AF_INET, SOCK_DGRAM);
    SocketHandle handle(fd);
    handle.localPort();
    handle.close();
    EXPECT_FALSE(isOpen(fd));
    EXPECT_FALSE(handle.isValid());
    EXPECT_EQ(handle.cachedPort, 0);
    handle.close();  // twice is harmless
}

TEST(SocketHandle, ForeignSocketIsNeverClosed) {
    int fd = openLoopbackSocket(AF_INET, SOCK_STREAM);
    {
        SocketHandle handle(fd, false);
        EXPECT_TRUE(handle.notOwned);
        handle.close();
        handle.shutdownAndClose();
        EXPECT_EQ(handle.socket, fd);
        EXPECT_TRUE(isOpen(fd));
    }
    EXPECT_TRUE(isOpen(fd));
    // The handle left the descriptor open, so the test must close it itself.
    close(fd);
}

TEST(SocketHandle, ShutdownAndCloseAndDestruction) {
    int fd = openLoopbackSocket(AF_INET, SOCK_STREAM);
    SocketHandle handle(fd);
    handle.shutdownAndClose();
    EXPECT_FALSE(isOpen(fd));
    EXPECT_FALSE(handle.isValid());

    fd = openLoopbackSocket(AF_INET, SOCK_DGRAM);
    { SocketHandle owner(fd); }
    EXPECT_FALSE(isOpen(fd));
}

TEST(SocketHandle, MoveHandsTheSocketOver) {
    int fd = openLoopbackSocket(AF_INET, SOCK_DGRAM);
    SocketHandle first(fd);
    SocketHandle second(std::move(first));
    EXPECT_FALSE(first.isValid());
    EXPECT_EQ(second.socket, fd);

    int other = openLoopbackSocket(AF_INET, SOCK_DGRAM);
    SocketHandle third(other);
    third = std::move(second);
    // Move assignment closes the socket that third held before, then takes over fd.
    EXPECT_FALSE(isOpen(other));
    EXPECT_EQ(third.socket, fd);
    EXPECT_TRUE(isOpen(fd));
}
