#include "bridge/process_globals.h"

#include <gtest/gtest.h>

namespace {

TEST(ProcessGlobals, ServiceConfigurationStartsWithItsDefaults) {
    const ConfigurationObjects::BridgingServerConfiguration fresh;
    EXPECT_EQ(serviceConfiguration.serialize(), fresh.serialize());
    EXPECT_EQ(serviceConfiguration.configurationCheckSignalName, "zvt.6cc0651.${id}");
}

}  // namespace
