#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/real_group_fixture.h"
#include "tavrix.h"

namespace {

// The in-place traffic read with the handles a caller keeps between reads.
class EngineGroupTrafficTest : public RealGroupFixture {
protected:
    // Reads entries as they stand (ids and handles), returning them filled.
    std::vector<TavrixGroupTraffic> read(std::vector<TavrixGroupTraffic> entries) {
        EXPECT_TRUE(engine->readGroupTraffic(entries.data(), entries.size()));
        return entries;
    }
    static TavrixGroupTraffic entry(const char *id, uint64_t handle = 0) {
        TavrixGroupTraffic item{};
        item.groupId = id;
        item.handle = handle;
        return item;
    }
    void countRx(const std::string &id, size_t bytes) {
        GroupProbe *group = probe(id);
        ASSERT_NE(group, nullptr);
        onMain([&] { group->countRxPacket(bytes); });
    }
    void remove(const std::string &id) {
        engine->deleteGroup(id.c_str());
        settle();
    }
};

TEST_F(EngineGroupTrafficTest, HandlesFindTheirGroupsAndNeverAnother) {
    create(audioGroupJson("g1"));
    create(audioGroupJson("g2"));
    countRx("g1", 100);
    countRx("g2", 7);
    countRx("g2", 8);

    // First read: by id; each group found gets a handle of its own.
    std::vector<TavrixGroupTraffic> first = read({entry("g1"), entry("g2"), entry("nobody"), entry(nullptr)});
    EXPECT_EQ(first[0].found, 1);
    EXPECT_EQ(first[0].rxBytes, 100u);
    EXPECT_EQ(first[1].found, 1);
    EXPECT_EQ(first[1].rxPackets, 2u);
    EXPECT_EQ(first[1].rxBytes, 15u);
    EXPECT_NE(first[0].handle, 0u);
    EXPECT_NE(first[1].handle, 0u);
    EXPECT_NE(first[0].handle, first[1].handle);
    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(first[i].found, 0);
        EXPECT_EQ(first[i].handle, 0u);
    }
    const uint64_t g1 = first[0].handle;
    const uint64_t g2 = first[1].handle;

    // Handles given back: the same groups, their counters as they stand now.
    countRx("g1", 50);
    std::vector<TavrixGroupTraffic> again = read({entry("g1", g1), entry("g2", g2)});
    EXPECT_EQ(again[0].rxBytes, 150u);
    EXPECT_EQ(again[0].handle, g1);
    EXPECT_EQ(again[1].rxBytes, 15u);
    EXPECT_EQ(again[1].handle, g2);

    // A handle of another id, or one that names nothing, is not trusted: the
    // id decides.
    std::vector<TavrixGroupTraffic> foreign = read({entry("g1", g2), entry("g2", ~uint64_t{0}), entry("nobody", g1)});
    EXPECT_EQ(foreign[0].rxBytes, 150u);
    EXPECT_EQ(foreign[0].handle, g1);
    EXPECT_EQ(foreign[1].rxBytes, 15u);
    EXPECT_EQ(foreign[1].handle, g2);
    EXPECT_EQ(foreign[2].found, 0);
    EXPECT_EQ(foreign[2].rxBytes, 0u);
    EXPECT_EQ(foreign[2].handle, 0u);

    // A deleted group is not found through its old handle, and a new group
    // under the same id (which may take the freed slot) gets a new handle
    // and its own counters.
    remove("g1");
    std::vector<TavrixGroupTraffic> gone = read({entry("g1", g1)});
    EXPECT_EQ(gone[0].found, 0);
    EXPECT_EQ(gone[0].rxBytes, 0u);
    EXPECT_EQ(gone[0].handle, 0u);
    create(audioGroupJson("g3"));
    create(audioGroupJson("g1"));
    countRx("g1", 3);
    std::vector<TavrixGroupTraffic> renewed = read({entry("g1", g1), entry("g3", g1), entry("g2", g2)});
    EXPECT_EQ(renewed[0].found, 1);
    EXPECT_EQ(renewed[0].rxBytes, 3u);
    EXPECT_NE(renewed[0].handle, 0u);
    EXPECT_NE(renewed[0].handle, g1);
    EXPECT_EQ(renewed[1].found, 1);
    EXPECT_EQ(renewed[1].rxBytes, 0u);
    EXPECT_NE(renewed[1].handle, renewed[0].handle);
    EXPECT_EQ(renewed[2].handle, g2);
    EXPECT_EQ(renewed[2].rxBytes, 15u);
}

}  // namespace
