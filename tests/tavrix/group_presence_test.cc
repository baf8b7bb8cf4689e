#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavrix/group_receive_fixture.h"

namespace {

std::vector<uint8_t> descriptor(const std::string &nodeId, uint32_t ts, uint32_t nextUpdate) {
    const nlohmann::json json = {{"identity", {{"nodeId", nodeId}}}, {"ts", ts}, {"nextUpdate", nextUpdate}};
    const std::string text = json.dump();
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

} // namespace

class GroupPresenceFixture : public GroupReceiveFixture {
protected:
    ReceiveProbe *presenceGroup() {
        nlohmann::json json = presenceGroupJson("p1");
        json["presence"] = {{"listenOnly", true}};
        return joinedGroup(json);
    }
};

TEST_F(GroupPresenceFixture, NodeGoesStaleOneAndAHalfIntervalsLater) {
    ReceiveProbe *group = presenceGroup();
    feed(group, descriptor("{n1}", 100, 130));
    EXPECT_EQ(jsonOf("onGroupNodeDiscovered", "p1").size(), 1u);
    clock.advanceMs(44999);
    housekeepGroups();
    EXPECT_TRUE(jsonOf("onGroupNodeUndiscovered", "p1").empty());
    clock.advanceMs(1);
    housekeepGroups();
    EXPECT_EQ(jsonOf("onGroupNodeUndiscovered", "p1").size(), 1u);
}

TEST_F(GroupPresenceFixture, DepartureRemovesAKnownNodeWithItsLastText) {
    ReceiveProbe *group = presenceGroup();
    feed(group, descriptor("{gone}", 200, 200));  // unknown: nothing
    feed(group, descriptor("{n1}", 100, 130));
    feed(group, descriptor("{n1}", 101, 131));
    EXPECT_EQ(jsonOf("onGroupNodeRediscovered", "p1").size(), 1u);
    feed(group, descriptor("{n1}", 140, 140));
    const auto gone = jsonOf("onGroupNodeUndiscovered", "p1");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_NE(gone[0].find("\"ts\":101"), std::string::npos) << gone[0];
    onMain([&] { EXPECT_EQ(group->knownPresenceNodeCount(), 0u); });
}

TEST_F(GroupPresenceFixture, HugeIntervalDoesNotWrapTheStaleTime) {
    ReceiveProbe *group = presenceGroup();
    feed(group, descriptor("{n1}", 0, 4294968));
    clock.advanceMs(60 * 60 * 1000);
    housekeepGroups();
    onMain([&] { EXPECT_EQ(group->knownPresenceNodeCount(), 1u); });
}

TEST_F(GroupPresenceFixture, UnreadableDescriptorIsCounted) {
    ReceiveProbe *group = presenceGroup();
    const std::string junk = "this is not a presence descriptor at all";
    feed(group, std::vector<uint8_t>(junk.begin(), junk.end()));
    EXPECT_EQ(health(group).presenceDeserializationFailures, 1u);
    EXPECT_EQ(logger.count("not a valid presence descriptor - 40 bytes"), 1u);
}

TEST_F(GroupPresenceFixture, OwnDescriptorStandsInTheTableMarkedSelf) {
    ReceiveProbe *group = presenceGroup();
    onMain([&] {
        group->presenceDescriptor_.identity.nodeId = "{me}";
        group->reportOwnPresence();
        group->reportOwnPresence();
    });
    const auto found = jsonOf("onGroupNodeDiscovered", "p1");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("\"self\":true"), std::string::npos) << found[0];
    EXPECT_EQ(jsonOf("onGroupNodeRediscovered", "p1").size(), 1u);
    clock.advanceMs(24LL * 60 * 60 * 1000);
    housekeepGroups();
    onMain([&] { EXPECT_EQ(group->knownPresenceNodeCount(), 1u); });
}
