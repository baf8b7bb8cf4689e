#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/bridge.h"
#include "tavrix/group/bridge.h"

namespace {

TEST(Bridge, TakesACopyOfAnyConfiguration) {
    ConfigurationObjects::Bridge configuration;
    configuration.id = "b1";
    configuration.name = "first";
    configuration.groups = {"A", "B"};
    configuration.enabled = false;

    Bridge *bridge = new Bridge();
    bridge->addRef();
    EXPECT_TRUE(bridge->configuration().groups.empty());
    int32_t reason = -42;
    EXPECT_TRUE(bridge->setConfiguration(configuration, reason));
    EXPECT_EQ(reason, 0);

    configuration.groups.push_back("C");
    EXPECT_EQ(bridge->configuration().id, "b1");
    EXPECT_EQ(bridge->configuration().name, "first");
    EXPECT_EQ(bridge->configuration().groups, (std::vector<std::string>{"A", "B"}));
    EXPECT_FALSE(bridge->configuration().enabled);

    // Nothing is refused, not even a configuration the engine would never
    // pass on (its own checks come first).
    reason = -1;
    EXPECT_TRUE(bridge->setConfiguration(ConfigurationObjects::Bridge(), reason));
    EXPECT_EQ(reason, 0);
    EXPECT_TRUE(bridge->configuration().groups.empty());
    EXPECT_EQ(bridge->getRefCount(), 1);
    bridge->release(); // the last reference deletes it (checked by the leak sanitizer)
}

} // namespace
