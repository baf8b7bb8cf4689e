#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

// Loopback sockets for network tests: bound to 127.0.0.1 or ::1, port 0.
// Each returns -1 when the host cannot give one (no IPv6, for instance); the
// caller skips the test then. The caller closes the descriptor.
int openLoopbackSocket(int family, int type);
// The socket's local address; false when the query fails.
bool localAddressOf(int socket, sockaddr_storage &address);
// True when the host has a usable ::1.
bool hostHasIpv6Loopback();
// Waits (at most `limitMs`) until the kernel stamps datagrams as it receives
// them; false if it never did. The kernel turns its receive stamps on a moment
// after the first socket on the host asks for them (a deferred work item,
// late on a loaded machine); until then a datagram is stamped when it is
// read, and a test that holds datagrams to make them old sees them as new.
// Call it after the socket under test asked for stamps: that socket keeps
// them on.
bool waitForKernelReceiveStamps(int limitMs = 20000);
