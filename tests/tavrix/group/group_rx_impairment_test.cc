// The receive jitter impairment of one group, over real sockets served by
// the process's one datagram loop in a network namespace of the test's own:
// the impaired group's datagrams wait, another group's do not.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/engine_group_fixture.h"
#include "support/multicast_socket.h"
#include "support/net_namespace.h"
#include "support/wait_until.h"
#include "tavrix/group/group.h"

namespace {

constexpr int32_t kImpairedPort = 47140;  // inside the test's own namespace
constexpr int32_t kPlainPort = 47142;

class GroupRxImpairmentTest : public EngineGroupFixture {
protected:
    void SetUp() override {
        // Before the engine: sockets open in the namespace of the thread
        // that starts their loop.
        ASSERT_TRUE(ns_.enter()) << "cannot make a network namespace: " << ns_.error();
        EngineGroupFixture::SetUp();
        startEngineWithRealAudioGroups();
    }
    void TearDown() override {
        EngineGroupFixture::TearDown();
        engine.reset();
    }

    void createAndJoin(const std::string &id, const char *address, int32_t port, int32_t rxJitterMs) {
        const nlohmann::json json = {{"id", id},
                                     {"type", 1},
                                     {"interfaceName", "lo"},
                                     {"rx", {{"address", address}, {"port", port}}},
                                     {"tx", {{"address", address}, {"port", port}}},
                                     {"rxImpairment", {{"jitterMs", rxJitterMs}}},
                                     {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                                     {"audio", {{"enabled", true}, {"outputId", 1}, {"inputId", -1}}},
                                     {"rangerPackets", {{"hangTimerSecs", 0}, {"count", 0}}},
                                     {"timeline", {{"enabled", false}}}};
        engine->createGroup(json.dump().c_str());
        settle();
        engine->joinGroup(id.c_str());
        ASSERT_TRUE(waitUntil([&] {
            for (const auto &event : subscriber.named("onGroupConnected")) {
                if (event.id == id) return true;
            }
            return false;
        })) << id << " did not connect; events: " << ::testing::PrintToString(subscriber.names());
    }

    uint64_t rxPackets(const char *id) {
        uint64_t packets = 0;
        onMain([&] {
            if (Group *group = engine->findGroup(id)) packets = group->rxTraffic().packets;
        });
        return packets;
    }

    NetNamespace ns_;
};

TEST_F(GroupRxImpairmentTest, AnImpairedGroupsDelayHoldsNoOtherGroupsDatagrams) {
    // Up to a minute per datagram, each behind the one before: the three
    // are held for many seconds in all but a vanishing share of runs.
    ASSERT_NO_FATAL_FAILURE(createAndJoin("A", "239.7.8.1", kImpairedPort, 60000));
    ASSERT_NO_FATAL_FAILURE(createAndJoin("B", "239.7.8.2", kPlainPort, 0));
    MulticastSocket toImpaired("239.7.8.1", kImpairedPort, false);
    MulticastSocket toPlain("239.7.8.2", kPlainPort, false);
    const std::vector<uint8_t> datagram(172, 0x80);

    for (int i = 0; i < 3; ++i) toImpaired.send(datagram);
    ASSERT_TRUE(waitUntil([&] { return !logger.linesContaining("enforced rx jitter impairment - delay for").empty(); }));
    for (int i = 0; i < 10; ++i) toPlain.send(datagram);
    ASSERT_TRUE(waitUntil([&] { return rxPackets("B") == 10; }));
    EXPECT_LT(rxPackets("A"), 3u);
    // Leaving releases what the impairment still holds (the sanitizer's leak
    // check sees the rest).
    engine->leaveGroup("A");
    settle();
}

}  // namespace
