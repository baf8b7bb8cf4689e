#pragma once

#include <cstdint>
#include <string>

// Who holds a UDP port, for the log line of a receive bind that failed with
// EADDRINUSE. The datagram connections of this process note their sockets
// here, so that a port held inside the process names the connection and the
// socket's role; a port held elsewhere names the process when /proc shows it.
namespace UdpPortHolder {

// Remembers (or forgets) what an open socket of this process is.
void noteSocket(int socket, const std::string &description);
void forgetSocket(int socket);

// Ports a transmit socket of this process should not draw as its source:
// the receive ports of started connections and the source ports of other
// transmit sockets (a shared source port would make one connection take the
// other's datagrams for its own). Counted, so several users may claim one.
void claimPort(uint16_t port);
void unclaimPort(uint16_t port);
bool isClaimed(uint16_t port);

// One line of text: every socket of the family bound to the port, each with
// its local address and owner, or "no socket found" when /proc shows none.
// Reads /proc: meant for failures only.
std::string describe(int family, uint16_t port);

}  // namespace UdpPortHolder
