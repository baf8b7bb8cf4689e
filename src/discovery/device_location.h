#pragma once

// Whether the LOCATION of a device's SSDP notice may be fetched. A notice
// can come from any host on the segment, and the manager fetches what it
// names: so a device may only describe itself. The location must be an
// http or https URL whose host is written as an IP address, that address
// must be the one the notice came from, and it must not be a loopback,
// link-local, multicast or unspecified address (nothing a notice can name
// reaches this host's own services or a group). Host names are refused:
// resolving them would let the notice point anywhere again.

#include <cstddef>
#include <cstdint>
#include <string>

// Null when `location` may be fetched for a notice whose sender is the
// socket address `senderAddress` (the sockaddr_storage bytes the UDP socket
// stored; null or short: unknown); otherwise why not, as a fixed text for a
// log line.
const char *deviceLocationRefusal(const std::string &location, const uint8_t *senderAddress,
                                  size_t senderAddressLength);

// The sender's address as text ("?" when there is none), for log lines.
std::string senderAddressText(const uint8_t *senderAddress, size_t senderAddressLength);
