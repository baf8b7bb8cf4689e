/*
 * Checks a single bridge record on its own: its default text, how odd input is read, what
 * unreadable text leaves behind, and what a move carries over. Results are mostly compared as
 * serialized text, so a changed key order or default shows up here.
 */
#include <gtest/gtest.h>

#include "config/bridge.h"
#include "config/json_binding.h"
#include "record_test_helpers.h"

namespace ConfigurationObjects {
namespace {

TEST(Bridge, DefaultTextAndReadDefaults) {
    EXPECT_EQ(Bridge().serialize(), R"({"active":true,"enabled":true,"groups":[],"id":"","name":""})");

    struct Row {
        const char *input;
        const char *written;
    };
    // A value of the wrong type leaves that member at its default: enabled 0 and active "no" both
    // end as true. One bad item drops the whole list, so the 3 discards "g1" and "g2" too.
    const Row rows[] = {
        {R"({"id":"b"})", R"({"active":true,"enabled":true,"groups":[],"id":"b","name":""})"},
        {R"({"id":"b","enabled":0,"active":"no"})", R"({"active":true,"enabled":true,"groups":[],"id":"b","name":""})"},
        {R"({"groups":["g1","g2",3]})", R"({"active":true,"enabled":true,"groups":[],"id":"","name":""})"},
        {R"({"groups":["g1","g2"],"enabled":false,"nsmResource":"r"})",
         R"({"active":true,"enabled":false,"groups":["g1","g2"],"id":"","name":""})"},
        {"[]", R"({"active":true,"enabled":true,"groups":[],"id":"","name":""})"},
    };
    for (const Row &row : rows) {
        Bridge bridge;
        ASSERT_TRUE(bridge.deserialize(row.input)) << row.input;
        EXPECT_EQ(bridge.serialize(), row.written) << row.input;
    }
}

TEST(Bridge, UnreadableTextLeavesTheBridge) {
    Bridge bridge;
    bridge.id = "held";
    for (const char *text : {"", "{", "{\"id\":\"x\"} // c"}) {
        EXPECT_FALSE(bridge.deserialize(text)) << text;
    }
    EXPECT_FALSE(bridge.deserialize(nullptr));
    EXPECT_EQ(bridge.id, "held");
}

TEST(Bridge, RoundTripsAndMovesItsMembers) {
    const std::string text = expectStableRoundTrip<Bridge>(
        R"({"id":"b1","name":"Bridge \u00e9","groups":["g1","g2"],"enabled":false,"active":false})");
    EXPECT_EQ(text, "{\"active\":false,\"enabled\":false,\"groups\":[\"g1\",\"g2\"],\"id\":\"b1\","
                    "\"name\":\"Bridge \xC3\xA9\"}");

    Bridge bridge;
    ASSERT_TRUE(bridge.deserialize(text.c_str()));
    Bridge moved(std::move(bridge));
    EXPECT_EQ(moved.serialize(), text);
    // The list is emptied by the move, while enabled keeps the false that was read.
    EXPECT_TRUE(bridge.groups.empty()); // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_FALSE(bridge.enabled) << "scalars are copied";
}

} // namespace
} // namespace ConfigurationObjects
