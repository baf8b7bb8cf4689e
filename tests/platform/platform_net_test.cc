/*
 * Checks the translation of address families to and from their JSON numbers, and the socket
 * priority chosen for a transmit priority, which is read back from a real UDP socket.
 */
#include "platform/platform_net.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

TEST(PlatformNet, FamilyMappingRoundTrips) {
    struct Case {
        int32_t family;
        int32_t json;
    } cases[] = {{AF_UNSPEC, 0}, {AF_INET, 2}, {AF_INET6, 23}};
    for (const Case &c : cases) {
        EXPECT_EQ(platformFamilyToJson(c.family), c.json);
        EXPECT_EQ(platformFamilyFromJson(c.json), c.family);
    }
    // In both directions -1 means that there is no mapping, so it is itself no valid JSON family.
    EXPECT_EQ(platformFamilyToJson(AF_UNIX), -1);
    EXPECT_EQ(platformFamilyFromJson(10), -1);  // the host's own AF_INET6 number is not a JSON family
    EXPECT_EQ(platformFamilyFromJson(-1), -1);
}

TEST(PlatformNet, SocketPriorityByTransmitPriority) {
    struct Case {
        int32_t priority;
        int expected;
    } cases[] = {{0, 0}, {1, 4}, {2, 6}, {3, 6}, {-5, 6}};
    // A transmit priority above 2 or below 0 is not refused: 3 and -5 get 6, as 2 does.
    for (const Case &c : cases) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(platformSetSocketTrafficPriority(fd, c.priority), 0);
        int value = -1;
        socklen_t length = sizeof(value);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_PRIORITY, &value, &length), 0);
        EXPECT_EQ(value, c.expected) << c.priority;
        EXPECT_EQ(platformSocketPriorityFor(c.priority), c.expected);
        close(fd);
    }
    EXPECT_NE(platformSetSocketTrafficPriority(-1, 0), 0);
}
