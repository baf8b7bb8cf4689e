/*
 * Feeds presence descriptors to a joined group and checks what becomes of them in its table of
 * known nodes and in the discovered, rediscovered and undiscovered events. Each test builds
 * datagrams with descriptor, moves the fixture's clock by hand and calls housekeep to have stale
 * nodes removed. Events arrive through the engine's main queue, so they are counted only after it
 * has settled. The group's own record shares the table and the events, which is why the tests
 * filter it out or measure against a starting count.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/group_receive_fixture.h"

namespace {

// Builds the JSON text with a closing zero byte. The two times are in seconds and their difference
// is the announced interval: 100 and 130 promise an update within 30 s, while equal values
// announce a departure.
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
    // Events of other nodes (the group's own record is reported too).
    std::vector<std::string> foreign(const char *name) {
        settle();  // node events reach the subscriber through engineMainQ
        std::vector<std::string> out;
        for (const std::string &json : jsonOf(name, "p1")) {
            // A plain text match, so it depends on the event JSON being written without spaces
            // after the colon.
            if (json.find("\"self\":true") == std::string::npos) out.push_back(json);
        }
        return out;
    }
    void housekeep(ReceiveProbe *group) { onMain([&] { group->performHouseKeeping(); }); }
    ReceiveProbe *presenceGroup() {
        nlohmann::json json = presenceGroupJson("p1");
        json["presence"] = {{"listenOnly", true}};
        return joinedGroup(json);
    }
};

// The interval is 130 - 100 = 30 s, so the limit is 45 s. At 44999 ms the node stays and at 45000
// ms it goes: the limit itself already counts as stale.
TEST_F(GroupPresenceFixture, NodeGoesStaleOneAndAHalfIntervalsLater) {
    ReceiveProbe *group = presenceGroup();
    feed(group, descriptor("{n1}", 100, 130));
    ASSERT_EQ(foreign("onGroupNodeDiscovered").size(), 1u);
    clock.advanceMs(44999);
    housekeep(group);
    EXPECT_TRUE(foreign("onGroupNodeUndiscovered").empty());
    clock.advanceMs(1);
    housekeep(group);
    EXPECT_EQ(foreign("onGroupNodeUndiscovered").size(), 1u);
    onMain([&] { EXPECT_EQ(group->knownPresenceNodes_.count("{n1}"), 0u); });
}

TEST_F(GroupPresenceFixture, DepartureRemovesAKnownNodeWithItsLastText) {
    ReceiveProbe *group = presenceGroup();
    size_t before = 0;
    // The table may already hold the group's own record, so the end is compared with this count
    // and not with zero.
    onMain([&] { before = group->knownPresenceNodeCount(); });
    feed(group, descriptor("{gone}", 200, 200));  // unknown: nothing
    EXPECT_TRUE(foreign("onGroupNodeUndiscovered").empty());
    feed(group, descriptor("{n1}", 100, 130));
    feed(group, descriptor("{n1}", 101, 131));
    EXPECT_EQ(foreign("onGroupNodeRediscovered").size(), 1u);
    // Equal times mark the departure. The event must carry the last descriptor stored, with ts
    // 101, and not the departing one with ts 140.
    feed(group, descriptor("{n1}", 140, 140));
    const auto gone = foreign("onGroupNodeUndiscovered");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_NE(gone[0].find("\"ts\":101"), std::string::npos) << gone[0];
    onMain([&] { EXPECT_EQ(group->knownPresenceNodeCount(), before); });
}

TEST_F(GroupPresenceFixture, OwnDescriptorStandsInTheTableMarkedSelfAndNeverGoesStale) {
    ReceiveProbe *group = presenceGroup();
    std::string ownId;
    onMain([&] {
        ownId = group->presenceDescriptor_.identity.nodeId;
        group->reportOwnPresence();
        group->reportOwnPresence();
    });
    ASSERT_FALSE(ownId.empty());
    // Reported through the node events like any other node, marked self.
    auto own = [&](const char *name) {
        settle();
        size_t n = 0;
        for (const std::string &json : jsonOf(name, "p1")) {
            // Adds 1 for each event that is both marked self and carries the group's own id.
            n += json.find("\"self\":true") != std::string::npos && json.find(ownId) != std::string::npos;
        }
        return n;
    };
    EXPECT_EQ(own("onGroupNodeDiscovered"), 1u);
    // At least one, because the engine may report the group's presence besides the two calls
    // above.
    EXPECT_GE(own("onGroupNodeRediscovered"), 1u);
    // An interval counts as 24 h at most, so no node outlives 36 h without an update. After 48 h
    // only the self mark can keep this record.
    clock.advanceMs(48LL * 60 * 60 * 1000);
    housekeep(group);
    onMain([&] {
        auto it = group->knownPresenceNodes_.find(ownId);
        ASSERT_NE(it, group->knownPresenceNodes_.end());
        EXPECT_TRUE(it->second.self);
    });
    EXPECT_EQ(own("onGroupNodeUndiscovered"), 0u);
}

TEST_F(GroupPresenceFixture, HugeIntervalDoesNotWrapTheStaleTime) {
    ReceiveProbe *group = presenceGroup();
    // 4294968 s are 4294968000 ms, 704 more than 32 bits can hold. Wrapped, the interval would be
    // 704 ms and the node would be gone at the first housekeeping, an hour later.
    feed(group, descriptor("{n1}", 0, 4294968));
    clock.advanceMs(60 * 60 * 1000);
    housekeep(group);
    onMain([&] { EXPECT_EQ(group->knownPresenceNodes_.count("{n1}"), 1u); });
    // The interval counts as 24 h: gone once one and a half of them passed.
    clock.advanceMs(35LL * 60 * 60 * 1000);
    housekeep(group);
    onMain([&] { EXPECT_EQ(group->knownPresenceNodes_.count("{n1}"), 0u); });
}

TEST_F(GroupPresenceFixture, UnreadableDescriptorIsCounted) {
    ReceiveProbe *group = presenceGroup();
    const std::string junk = "this is not a presence descriptor at all";
    feed(group, std::vector<uint8_t>(junk.begin(), junk.end()));
    EXPECT_EQ(health(group).presenceDeserializationFailures, 1u);
    EXPECT_EQ(logger.count("not a valid presence descriptor - 40 bytes"), 1u);
}

// Every id a stranger invents would keep its descriptor for hours: past the
// bound new nodes are not kept, with one line for the flood, and known
// nodes still refresh.
TEST_F(GroupPresenceFixture, NodeTableStopsAtItsBound) {
    ReceiveProbe *group = presenceGroup();
    size_t before = 0;
    onMain([&] { before = group->knownPresenceNodeCount(); });
    // With one entry there already, room is 1023: {n0} to {n1022} fit and {n1023} is the first
    // refused. The loop sends 20 beyond the room, and those must raise no discovery event either.
    const size_t room = Group::kMaxPresenceNodes - before;
    for (size_t i = 0; i < room + 20; ++i) feed(group, descriptor("{n" + std::to_string(i) + "}", 100, 130));
    onMain([&] {
        EXPECT_EQ(group->knownPresenceNodeCount(), Group::kMaxPresenceNodes);
        EXPECT_EQ(group->knownPresenceNodes_.count("{n" + std::to_string(room) + "}"), 0u);
    });
    EXPECT_EQ(foreign("onGroupNodeDiscovered").size(), room);
    EXPECT_EQ(logger.linesContaining("presence node table is full (1024 entries)").size(), 1u);
    // Sent while the table is full: a refresh needs no new entry, so the bound must not stop it.
    feed(group, descriptor("{n0}", 101, 131));
    EXPECT_EQ(foreign("onGroupNodeRediscovered").size(), 1u);
}

// A node id comes from outside: its disappearance line is escaped, and a
// crowd of invented ids going stale together writes one line per window.
TEST_F(GroupPresenceFixture, DisappearanceLineIsEscapedAndHeldBack) {
    ReceiveProbe *group = presenceGroup();
    // The ids carry a line break and a terminal escape sequence, which would break up or alter a
    // log if written raw.
    for (int i = 0; i < 5; ++i) feed(group, descriptor("{n" + std::to_string(i) + "}\r\n\x1b[2J", 100, 130));
    clock.advanceMs(45000);
    housekeep(group);
    EXPECT_EQ(foreign("onGroupNodeUndiscovered").size(), 5u);
    const auto lines = logger.linesContaining("has disappeared");
    // All five nodes raise their event, but only the first line is written; the other four are
    // counted by the throttle.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "node '{n0}\\x0d\\x0a\\x1b[2J' has disappeared (diff=0)");
    // No node is left to disappear, so this housekeeping only brings out the held count once the
    // window is over: 5 - 1 = 4.
    clock.advanceMs(RepeatedLineThrottle::kDefaultWindowMs);
    housekeep(group);
    EXPECT_EQ(logger.count("node '{n0}\\x0d\\x0a\\x1b[2J' has disappeared (diff=0) (4 more held back)"), 1u);
}
