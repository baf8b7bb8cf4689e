#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discovery/discovery_manager.h"
#include "support/discovery_harness.h"
#include "support/engine_group_fixture.h"
#include "support/http_stand_in.h"
#include "support/net_namespace.h"
#include "support/wait_until.h"

namespace {

// An engine with the real discovery manager listening for SSDP on "lo" of a
// namespace of the test's own; a device document served by a stand-in on the
// device's own address there.
class EngineDiscoveryTest : public EngineGroupFixture {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so without a namespace neither the base set-up nor
        // startEngine() runs.
        if (!ns.enter()) GTEST_SKIP() << ns.error();
        EngineGroupFixture::SetUp();
        policy.json["networking"]["defaultNic"] = "lo";
        policy.json["discovery"]["ssdp"] = {{"enabled", true},
                                            {"address", {{"address", "239.255.255.250"}, {"port", 1900}}}};
        prepareFactories = [](EngineFactories &factories) {
            factories.makeDiscoveryManager = []() -> IDiscoveryManager * { return new DiscoveryManager(); };
        };
        startEngine();
    }

    DeviceNamespace ns;
};

}  // namespace

TEST_F(EngineDiscoveryTest, AnnouncedDeviceTalkGroupsBecomeGroups) {
    HttpStandIn server(DeviceNamespace::kAddress, 0);
    ASSERT_TRUE(server.ok()) << server.error();
    // TG2 carries a certificate given as a file reference, and the log line expected below names
    // that as the reason for its refusal. TG1 comes from the same document, so one refused entry
    // must not cost the others.
    const nlohmann::json refused = {{"host", {{"address", "h"}, {"port", 7443}}}, {"certificate", "@file:///etc/shadow"}};
    const nlohmann::json document = {
        {"thingInfo", {{"id", "dev1"}}},
        {"talkGroups",
         {nlohmann::json::parse(groupJson("TG1")),
          {{"id", "TG2"}, {"type", 3}, {"zuvanpoints", nlohmann::json::array({refused})}}}}};
    HttpStandInReply reply;
    reply.body = document.dump();
    server.setReply(reply);
    const std::string notify = "notify * HTTP/1.1\r\nx-vennoril-id: dev1\r\nx-vennoril-cv: 3\r\nlocation: " +
                               server.url("/thing") + "\r\n\r\n";
    // The socket joins in the background: announce until the device is heard.
    ASSERT_TRUE(waitUntil([&] {
        // Each pass sends, waits 20 ms and then looks, so several identical announcements may go
        // out before the first group appears. The request count at the end depends on these
        // repeats being recognised by their version.
        DeviceNamespace::sendFromDevice(notify, "239.255.255.250", 1900);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return subscriber.count("onGroupCreated") >= 1;
    })) << testing::PrintToString(subscriber.names());
    settle();
    auto times = [&](const std::string &event) {
        const std::vector<std::string> names = subscriber.names();
        return std::count(names.begin(), names.end(), event);
    };
    EXPECT_EQ(times("onGroupAssetDiscovered TG1"), 1);
    EXPECT_EQ(times("onGroupCreated TG1"), 1);
    EXPECT_EQ(times("onGroupAssetDiscovered TG2"), 0);
    EXPECT_EQ(times("onGroupCreated TG2"), 0);
    EXPECT_EQ(logger.linesContaining("onGroupAssetDiscovered: TG2 refused - it names a certificate, key or CA reference")
                  .size(),
              1u);
    // Later announcements of the same version fetch nothing more.
    EXPECT_EQ(server.requests().size(), 1u);
}
