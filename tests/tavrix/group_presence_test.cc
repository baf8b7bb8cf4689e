/*
 * Feeds presence descriptors to a listen-only presence group and checks what the group makes of
 * them. One test holds a descriptor with a huge update interval through an hour of simulated time,
 * the other sends text that is no descriptor and looks at the health counter and the log.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavrix/group_receive_fixture.h"

namespace {

std::vector<uint8_t> descriptor(const std::string &nodeId, uint32_t ts, uint32_t nextUpdate) {
    const nlohmann::json json = {{"identity", {{"nodeId", nodeId}}}, {"ts", ts}, {"nextUpdate", nextUpdate}};
    const std::string text = json.dump();
    std::vector<uint8_t> bytes(text.begin(), text.end());
    // The JSON text is followed by one zero byte, which is part of the payload.
    bytes.push_back(0);
    return bytes;
}

} // namespace

class GroupPresenceFixture : public GroupReceiveFixture {
protected:
    // Events of other nodes (the group's own record is reported too).
    std::vector<std::string> foreign(const char *name) {
        std::vector<std::string> out;
        for (const std::string &json : jsonOf(name, "p1")) {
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

TEST_F(GroupPresenceFixture, HugeIntervalDoesNotWrapTheStaleTime) {
    ReceiveProbe *group = presenceGroup();
    // 4294968 seconds are 4294968000 ms, 704 more than 2^32. Kept in 32 bits the interval would
    // wrap to 704 ms, and the housekeeping an hour later would drop the node as stale.
    feed(group, descriptor("{n1}", 0, 4294968));
    clock.advanceMs(60 * 60 * 1000);
    housekeep(group);
    onMain([&] { EXPECT_EQ(group->knownPresenceNodeCount(), 2u); });  // with the own record
}

TEST_F(GroupPresenceFixture, UnreadableDescriptorIsCounted) {
    ReceiveProbe *group = presenceGroup();
    // These are 40 characters with no zero byte added, which is the size the log line must name.
    const std::string junk = "this is not a presence descriptor at all";
    feed(group, std::vector<uint8_t>(junk.begin(), junk.end()));
    EXPECT_EQ(health(group).presenceDeserializationFailures, 1u);
    EXPECT_EQ(logger.count("not a valid presence descriptor - 40 bytes"), 1u);
}
