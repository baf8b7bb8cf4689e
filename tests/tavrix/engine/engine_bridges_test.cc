/*
 * Drives a running engine with bridge and group requests and checks the events the subscriber
 * receives, the peers the group doubles hold and how often those doubles were reset. Requests made
 * directly on the engine are mostly followed by settle() before their results are read, and engine
 * or double state is read inside onMain. A bridge names its groups by id and can exist before
 * them, so some tests create no group. Subscriber and logger collect across steps and are cleared
 * where a test checks a step's output on its own.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/engine_group_fixture.h"

namespace {

// Compared as text with the event's extra field, so key order and the compact form of dump()
// count: id comes before status, with no spaces.
std::string bridgeDetail(const std::string &id, int status) {
    return nlohmann::json({{"bridgeCreationDetail", {{"id", id}, {"status", status}}}}).dump();
}

// The ids differ from one another, so a list of 129 can fail for its size but not for a duplicate.
std::vector<std::string> numbered(size_t count) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < count; ++i) ids.push_back("G" + std::to_string(i));
    return ids;
}

class EngineBridgesTest : public EngineGroupFixture {
protected:
    void SetUp() override {
        EngineGroupFixture::SetUp();
        startEngine();
    }
};

TEST_F(EngineBridgesTest, CreationOutcomes) {
    struct Case {
        const char *name;
        std::vector<std::vector<std::string>> before;  // bridges made first, ids b0, b1...
        std::string json;
        std::string eventId;
        // Differs from eventId for a duplicate id: the event still names b0, while the id inside
        // the detail is empty.
        std::string detailId;
        int status;
        // Empty means the case makes no claim about the log, not that the log must be silent.
        std::string line;
    };
    auto bridge = [](const std::string &id, const std::vector<std::string> &members) {
        return nlohmann::json({{"id", id}, {"groups", members}}).dump();
    };
    // Loop cases treat groups as already joined when existing bridges connect them, ignoring
    // letter case. In the chain of three, A-B, b-C and C-D connect A to D, so a bridge of d and A
    // closes a loop and gets -9. B and C from two separate trees have no path between them yet, so
    // joining them gives 1.
    const std::vector<Case> cases = {
        {"two groups", {}, bridge("X", {"A", "B"}), "X", "X", 1, ""},
        {"one group", {}, bridge("X", {"A"}), "X", "X", -6, "createBridge/insufficient groups"},
        {"129 groups", {}, bridge("X", numbered(129)), "X", "X", -7, "createBridge/too many groups"},
        {"128 groups", {}, bridge("X", numbered(128)), "X", "X", 1, ""},
        {"same group in two cases", {}, bridge("X", {"a", "A"}), "X", "X", -8, "createBridge/duplicate group"},
        {"closing a triangle", {{"A", "B"}, {"B", "C"}}, bridge("X", {"A", "C"}), "X", "X", -9,
         "createBridge/local loop detected"},
        {"the same pair again", {{"A", "B"}}, bridge("X", {"B", "A"}), "X", "X", -9,
         "createBridge/local loop detected"},
        {"sharing two groups", {{"A", "B"}}, bridge("X", {"A", "B", "C"}), "X", "X", -9, ""},
        {"loop found without letter case", {{"A", "B"}}, bridge("X", {"b", "a"}), "X", "X", -9, ""},
        {"joining two separate trees", {{"A", "B"}, {"C", "D"}}, bridge("X", {"B", "C"}), "X", "X", 1, ""},
        {"closing a chain of three", {{"A", "B"}, {"b", "C"}, {"C", "D"}}, bridge("X", {"d", "A"}), "X", "X", -9,
         ""},
        {"duplicate id", {{"A", "B"}}, bridge("b0", {"C", "D"}), "b0", "", -3, "createBridge/duplicate bridge"},
        {"empty text", {}, "", "", "", -1, "createBridge/empty configuration"},
        {"not json", {}, "not json", "", "", -5, ""},
    };
    for (const Case &c : cases) {
        // Cases reuse the ids b0, b1 and the same group names. A bridge left from the previous
        // case would cause a duplicate id or a false loop.
        onMain([this] { engine->deleteAllBridgesForStop(); });
        for (size_t i = 0; i < c.before.size(); ++i) createBridge("b" + std::to_string(i), c.before[i]);
        // Drops the events of the cleanup and of the preparatory bridges, so that exactly one
        // event remains to be checked.
        subscriber.clear();
        logger.clear();
        engine->createBridge(c.json.c_str());
        settle();
        auto events = subscriber.events();
        // Must stop the test on failure, because events[0] is read next.
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].name, c.status == 1 ? "onBridgeCreated" : "onBridgeCreateFailed") << c.name;
        EXPECT_EQ(events[0].id, c.eventId) << c.name;
        EXPECT_EQ(events[0].extra, bridgeDetail(c.detailId, c.status)) << c.name;
        if (!c.line.empty()) {
            EXPECT_EQ(logger.count(c.line), 1u) << c.name;
        }
        // A refused bridge must leave the count alone: closing the triangle starts with two
        // bridges and ends with two, while joining two trees goes from two to three.
        size_t expected = c.before.size() + (c.status == 1 ? 1 : 0);
        onMain([&] { EXPECT_EQ(engine->bridgeCount(), expected) << c.name; });
    }
    // An unreadable text writes no line at all.
    logger.clear();
    // The "not json" case has an empty line and so skips the log check; the silence is proved here
    // instead.
    engine->createBridge("[");
    settle();
    EXPECT_TRUE(logger.linesContaining("createBridge").empty());
}

TEST_F(EngineBridgesTest, PeersAreEveryGroupReachableThroughBridges) {
    for (const char *id : {"A", "B", "C", "D"}) createGroup(id);
    createBridge("AB", {"A", "B"});
    createBridge("BC", {"B", "C"});
    EXPECT_EQ(peersOf("A"), (std::vector<std::string>{"B", "C"}));
    // The order is part of the check: C lists its direct neighbour B before A, which it reaches
    // through B.
    EXPECT_EQ(peersOf("C"), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(peersOf("B").size(), 2u);
    EXPECT_TRUE(peersOf("D").empty());

    subscriber.clear();
    engine->deleteBridge("BC");
    // An unknown id must raise no event; the exact list below would show an extra entry.
    engine->deleteBridge("nothing");
    settle();
    EXPECT_EQ(subscriber.names(), std::vector<std::string>{"onBridgeDeleted BC"});
    EXPECT_EQ(peersOf("A"), std::vector<std::string>{"B"});
    EXPECT_EQ(peersOf("B"), std::vector<std::string>{"A"});
    EXPECT_TRUE(peersOf("C").empty());
}

// A group that refuses its first peer (its bridging timer has no thread) is
// offered no more: it stays without peers, one refusal each time the
// topology around it changes, while the others link as usual.
TEST_F(EngineBridgesTest, AGroupThatRefusesItsFirstPeerIsOfferedNoMore) {
    for (const char *id : {"A", "B", "C"}) createGroup(id);
    onMain([this] { groups.find("A")->refuseBridging = true; });
    createBridge("ABC", {"A", "B", "C"});
    EXPECT_TRUE(peersOf("A").empty());
    // The refusal works one way: B and C still take A as a peer although A took neither of them.
    EXPECT_EQ(peersOf("B"), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(peersOf("C"), (std::vector<std::string>{"A", "B"}));
    onMain([this] {
        // A could have been offered both B and C, so a count of 1 shows that the offers ended at
        // the first refusal.
        EXPECT_EQ(groups.find("A")->bridgingAdds, 1);
        groups.find("A")->refuseBridging = false;
    });
    // The next change around it links it.
    createGroup("D");
    // A is not named in this bridge, but it is connected to C through ABC, so the change reaches
    // it and it now gets all three peers.
    createBridge("CD", {"C", "D"});
    EXPECT_EQ(peersOf("A"), (std::vector<std::string>{"B", "C", "D"}));
}

TEST_F(EngineBridgesTest, DeletingAGroupLeavesTheOthersLinkedAndTheBridgeInPlace) {
    for (const char *id : {"A", "B", "C"}) createGroup(id);
    createBridge("ABC", {"A", "B", "C"});
    engine->deleteGroup("B");
    settle();
    EXPECT_EQ(peersOf("A"), std::vector<std::string>{"C"});
    EXPECT_EQ(peersOf("C"), std::vector<std::string>{"A"});
    onMain([this] { EXPECT_NE(engine->findBridge("ABC"), nullptr); });
    // The chain A-B-C through two bridges loses its middle: no stale peers.
    createGroup("B");
    // The recreated B is linked again by ABC, which outlived the deletion. No group D is made
    // here, so once C is gone A and B have just each other.
    createBridge("CD", {"C", "D"});
    engine->deleteGroup("C");
    settle();
    EXPECT_EQ(peersOf("A"), std::vector<std::string>{"B"});
    EXPECT_EQ(peersOf("B"), std::vector<std::string>{"A"});
}

TEST_F(EngineBridgesTest, ABridgeMadeBeforeItsGroupsLinksThemWhenTheyAppear) {
    createBridge("AB", {"A", "B"});
    EXPECT_EQ(subscriber.count("onBridgeCreated"), 1u);
    createGroup("A");
    EXPECT_TRUE(peersOf("A").empty());
    createGroup("B");
    EXPECT_EQ(peersOf("A"), std::vector<std::string>{"B"});
    EXPECT_EQ(peersOf("B"), std::vector<std::string>{"A"});
}

TEST_F(EngineBridgesTest, TheStopDeletesEveryBridgeBeforeReportingStopped) {
    createBridge("B1", {"A", "B"});
    createBridge("B2", {"C", "D"});
    createBridge("B3", {"E", "F"});
    subscriber.clear();
    engine->stop();
    // Read right after stop() with no settle(), so the deletions must have been reported by the
    // time it returns.
    EXPECT_EQ(subscriber.names(), (std::vector<std::string>{"onBridgeDeleted B1", "onBridgeDeleted B2",
                                                            "onBridgeDeleted B3", "onBridgeDeleted <engine stopped>"}));
}

TEST_F(EngineBridgesTest, AChangeResetsOnlyTheGroupsItConnects) {
    const std::vector<std::string> ids = {"A", "B", "C", "D", "E"};
    for (const std::string &id : ids) createGroup(id);
    createBridge("AB", {"A", "B"});
    // Runs again after E is deleted, so groups.find must still return the double of a deleted
    // group.
    auto resets = [&] {
        std::map<std::string, int> counts;
        onMain([&] {
            for (const std::string &id : ids) counts[id] = groups.find(id)->bridgingResets;
        });
        return counts;
    };
    // Taken after AB is made, so the resets from that bridge are not counted as caused by the
    // later changes.
    const std::map<std::string, int> before = resets();
    createBridge("CD", {"C", "D"});
    createGroup("F");
    engine->deleteBridge("CD");
    engine->deleteGroup("E");
    settle();
    const std::map<std::string, int> after = resets();
    EXPECT_EQ(after.at("A"), before.at("A"));
    EXPECT_EQ(after.at("B"), before.at("B"));
    EXPECT_GT(after.at("C"), before.at("C"));
    EXPECT_GT(after.at("D"), before.at("D"));
    EXPECT_EQ(peersOf("A"), std::vector<std::string>{"B"});
    EXPECT_TRUE(peersOf("C").empty());
}

TEST_F(EngineBridgesTest, DeletingAllGroupsResetsEachGroupAtMostTwiceWhateverTheTopology) {
    // A hub bridged to every other group: one new topology per deletion would
    // reset every remaining group again and again.
    constexpr int kSpokes = 30;
    createGroup("H");
    for (int i = 0; i < kSpokes; ++i) {
        createGroup("G" + std::to_string(i));
        createBridge("b" + std::to_string(i), {"H", "G" + std::to_string(i)});
    }
    EXPECT_EQ(peersOf("H").size(), static_cast<size_t>(kSpokes));
    std::map<GroupDouble *, int> before;
    onMain([&] {
        // Keyed by the double's address; the doubles are read again after their groups are
        // deleted, so they must outlive them.
        for (GroupDouble *group : groups.made()) before[group] = group->bridgingResets;
    });
    engine->deleteAllGroups();
    engine->waitForBulkGroupWork();
    onMain([&] {
        EXPECT_EQ(engine->groupCount(), 0u);
        for (GroupDouble *group : groups.made()) {
            // Compares the increase, since building the hub already caused resets of its own.
            EXPECT_LE(group->bridgingResets - before[group], 2) << group->id();
            EXPECT_TRUE(group->peers.empty()) << group->id();
        }
    });
    // The hub and 30 spokes give 31 events, one per group, so handling the deletion in bulk must
    // not merge the reports.
    EXPECT_EQ(subscriber.count("onGroupDeleted"), static_cast<size_t>(kSpokes + 1));
}

}  // namespace
