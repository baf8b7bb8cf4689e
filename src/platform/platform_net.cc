/*
 * Maps address families and transmit priorities through fixed switches that keep no state. An
 * unlisted family comes back as -1, while an unlisted priority, negative ones included, falls into
 * the top value, 6.
 */
#include "platform/platform_net.h"

#include <errno.h>
#include <sys/socket.h>

int32_t platformFamilyToJson(int32_t family) {
    switch (family) {
        case AF_UNSPEC:
            return kJsonFamilyUnspecified;
        case AF_INET:
            return kJsonFamilyIpv4;
        case AF_INET6:
            return kJsonFamilyIpv6;
        default:
            return -1;
    }
}

int32_t platformFamilyFromJson(int32_t value) {
    switch (value) {
        case kJsonFamilyUnspecified:
            return AF_UNSPEC;
        case kJsonFamilyIpv4:
            return AF_INET;
        case kJsonFamilyIpv6:
            return AF_INET6;
        default:
            return -1;
    }
}

int32_t platformSocketPriorityFor(int32_t priority) {
    switch (priority) {
        case 0:
            return 0;
        case 1:
            return 4;
        default:
            return 6;
    }
}

int32_t platformSetSocketTrafficPriority(int socket, int32_t priority) {
    int value = platformSocketPriorityFor(priority);
    // errno is read straight after the failed call, before another call can overwrite it; 0 is
    // left to mean success.
    if (setsockopt(socket, SOL_SOCKET, SO_PRIORITY, &value, sizeof(value)) != 0) {
        return errno;
    }
    return 0;
}
