#include <string>

#include <gtest/gtest.h>

#include "support/group_receive_fixture.h"
#include "tavrix/group/group_housekeeping_list.h"

namespace {

class GroupHousekeepingListTest : public GroupReceiveFixture {
protected:
    bool listed(Group *group) {
        bool found = false;
        onMain([&] { found = engine->housekeepingList().contains(group); });
        return found;
    }
    size_t listedCount() {
        size_t count = 0;
        onMain([&] { count = engine->housekeepingList().size(); });
        return count;
    }
};

TEST_F(GroupHousekeepingListTest, KeepsEachGroupOnceAndDropsTheIdleOnesAfterAPass) {
    Group *a = joinedGroup(audioGroupJson("a"));
    Group *b = joinedGroup(audioGroupJson("b"));
    Group *c = joinedGroup(audioGroupJson("c"));
    onMain([&] {
        GroupHousekeepingList list;
        list.add(a);
        list.add(b);
        list.add(c);
        list.add(a);
        EXPECT_EQ(list.size(), 3u);
        list.remove(a);
        list.remove(a);
        EXPECT_FALSE(list.contains(a));
        EXPECT_TRUE(list.contains(b));
        EXPECT_TRUE(list.contains(c));
        list.add(a);
        EXPECT_EQ(list.size(), 3u);
        // None of them has work: one pass looks at each and lets it go.
        list.housekeep();
        EXPECT_EQ(list.size(), 0u);
        for (Group *group : {a, b, c}) EXPECT_FALSE(list.contains(group));
    });
}

TEST_F(GroupHousekeepingListTest, OnlyGroupsWithWorkAreListedAndEachStaysUntilItsWorkIsDone) {
    nlohmann::json json = audioGroupJson("g1");
    json["rtpProfile"] = {{"zombieLifetimeMs", 1000}, {"rtcpPresenceTimeoutMs", 500}};
    ReceiveProbe *group = joinedGroup(json);
    create(presenceGroupJson("p1"));
    Group *presence = probe("p1");
    ASSERT_NE(presence, nullptr);
    // An idle audio group has nothing to look at; a presence group always has.
    EXPECT_FALSE(listed(group));
    EXPECT_TRUE(listed(presence));
    EXPECT_EQ(listedCount(), 1u);

    // An RTCP name and a zombie processor give the group work.
    const std::vector<uint8_t> sdes = {0x81, 202, 0x00, 0x03, 0x00, 0x00, 0x00, 0x2A,
                                       0x01, 0x03, 'B',  'O',  'B',  0x00, 0x00, 0x00};
    feed(group, sdes, Group::kRtcpPresenceConnectionTag);
    EXPECT_TRUE(listed(group));
    feed(group, rtp(9, 1, 160, 0, ulawFrame()));
    onMain([&] {
        group->cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(group->findInboundProcessor(9, false));
        EXPECT_EQ(group->zombieInboundProcessorCount(), 1u);
    });
    EXPECT_EQ(listedCount(), 2u);

    // Each piece of work is done at its own time; the group stays listed
    // until the last is.
    clock.advanceMs(500);
    housekeepGroups();
    onMain([&] {
        EXPECT_EQ(group->rtcpCnames_.size(), 0u);
        EXPECT_EQ(group->zombieInboundProcessorCount(), 1u);
    });
    EXPECT_TRUE(listed(group));
    clock.advanceMs(499);
    housekeepGroups();
    onMain([&] { EXPECT_EQ(group->zombieInboundProcessorCount(), 1u); });
    EXPECT_TRUE(listed(group));
    clock.advanceMs(1);
    housekeepGroups();
    onMain([&] { EXPECT_EQ(group->zombieInboundProcessorCount(), 0u); });
    EXPECT_FALSE(listed(group));
    EXPECT_TRUE(listed(presence));

    // A deleted group leaves the list.
    engine->deleteGroup("p1");
    settle();
    EXPECT_EQ(listedCount(), 0u);
}

}  // namespace
