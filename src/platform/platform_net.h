#pragma once

// Network mappings between this system's own conventions and the host's.
//
// Address families are the host's AF_INET / AF_INET6 everywhere in memory. JSON
// records and reports carry the numbers 2 and 23 so that configuration files
// and reports read the same on every host; these two functions are the only
// place where one is turned into the other.

#include <cstdint>

// The family numbers used in JSON.
constexpr int32_t kJsonFamilyUnspecified = 0;
constexpr int32_t kJsonFamilyIpv4 = 2;
constexpr int32_t kJsonFamilyIpv6 = 23;

// AF_UNSPEC -> 0, AF_INET -> 2, AF_INET6 -> 23, anything else -> -1.
int32_t platformFamilyToJson(int32_t family);
// 0 -> AF_UNSPEC, 2 -> AF_INET, 23 -> AF_INET6, anything else -> -1.
int32_t platformFamilyFromJson(int32_t value);

// Marks a socket's traffic for the host's own queueing, in addition to the
// DSCP marking the caller sets on the packets: transmit priority 0 gives the
// socket priority 0, 1 gives 4 and any other value 6 (the highest one an
// unprivileged process may set). Returns 0, or the errno of the failure.
int32_t platformSetSocketTrafficPriority(int socket, int32_t priority);
// The socket priority platformSetSocketTrafficPriority gives a transmit priority.
int32_t platformSocketPriorityFor(int32_t priority);
