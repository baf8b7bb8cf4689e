/*
 * Checks reading a whole bridging document, with its lists of bridges and groups, into a
 * configuration that already holds data. The fixture fills two bridges and one group before each
 * test. Cases that must fail then confirm those lists are intact, and cases that must succeed
 * confirm they were replaced, even by nothing.
 */
#include <gtest/gtest.h>

#include "config/bridging_configuration.h"

namespace ConfigurationObjects {
namespace {

class BridgingConfigurationTest : public ::testing::Test {
protected:
    // Two bridges and one group, held before each case.
    void SetUp() override {
        ASSERT_TRUE(config.deserialize(
            R"({"bridges":[{"id":"b1","groups":["g1"]},{"id":"b2"}],"groups":[{"type":1,"id":"g1"}]})"));
        ASSERT_EQ(config.bridges.size(), 2u);
        ASSERT_EQ(config.groups.size(), 1u);
    }

    void expectHeldListsKept() {
        ASSERT_EQ(config.bridges.size(), 2u);
        EXPECT_EQ(config.bridges[0].id, "b1");
        EXPECT_EQ(config.bridges[1].id, "b2");
        ASSERT_EQ(config.groups.size(), 1u);
        EXPECT_EQ(config.groups[0].id, "g1");
    }

    BridgingConfiguration config;
};

TEST_F(BridgingConfigurationTest, UnreadableTextKeepsEverything) {
    for (const char *text : {"", "{", "{\"bridges\":[]} x", "// comment\n{}", "{\"bridges\":[] /* c */}"}) {
        EXPECT_FALSE(config.deserialize(text)) << text;
        expectHeldListsKept();
    }
    EXPECT_FALSE(config.deserialize(nullptr));
    expectHeldListsKept();
    // Ten thousand nested arrays must be refused by the reader like any other bad text, with the
    // held lists kept.
    const std::string deep = "{\"groups\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
    EXPECT_FALSE(config.deserialize(deep.c_str()));
    expectHeldListsKept();
}

TEST_F(BridgingConfigurationTest, AGroupFailingItsRequiredKeysRefusesTheDocument) {
    // The reasons differ: a missing id, a missing type, a boolean type, a numeric id, and an
    // element that is no object and so has neither key. The new bridge in the same text must not
    // get in either.
    for (const char *groups : {R"([{"type":1,"id":"g2"},{"type":1}])", R"([{"id":"g2"}])",
                               R"([{"type":true,"id":"g2"}])", R"([{"type":1,"id":5}])", R"([5])"}) {
        const std::string text = std::string(R"({"bridges":[{"id":"new"}],"groups":)") + groups + "}";
        EXPECT_FALSE(config.deserialize(text.c_str())) << text;
        expectHeldListsKept();
    }
}

TEST_F(BridgingConfigurationTest, DocumentsWithoutListsReadAsEmpty) {
    for (const char *text : {"{}", "[]", "5", "null", R"({"bridges":{},"groups":"x"})"}) {
        // The previous text emptied both lists, so they are refilled; otherwise the later rows
        // would pass without proving that anything was cleared.
        SetUp();
        EXPECT_TRUE(config.deserialize(text)) << text;
        EXPECT_TRUE(config.bridges.empty()) << text;
        EXPECT_TRUE(config.groups.empty()) << text;
    }
}

TEST_F(BridgingConfigurationTest, ReadsBridgesAndGroupsInDocumentOrder) {
    // The type 3.9 loses its fraction on reading and must equal gtRaw.
    ASSERT_TRUE(config.deserialize(
        R"({"bridges":{"id":"b"},"groups":[{"type":1,"id":"a"},{"type":3.9,"id":"b","cryptoPassword":"0A"}]})"));
    EXPECT_TRUE(config.bridges.empty()) << "an object is not a list";
    ASSERT_EQ(config.groups.size(), 2u);
    EXPECT_EQ(config.groups[0].id, "a");
    EXPECT_EQ(config.groups[1].type, Group::gtRaw);
    EXPECT_EQ(config.groups[1].cryptoPassword, "0A");

    ASSERT_TRUE(config.deserialize(
        R"({"bridges":["x",{"id":"b","name":"n","groups":["a","b"],"enabled":0,"nsmResource":"r"}]})"));
    ASSERT_EQ(config.bridges.size(), 2u);
    // The text "x" becomes a default bridge instead of being skipped, so later bridges keep their
    // position.
    EXPECT_EQ(config.bridges[0].serialize(), Bridge().serialize());
    EXPECT_EQ(config.bridges[1].serialize(),
              R"({"active":true,"enabled":true,"groups":["a","b"],"id":"b","name":"n"})");
    // This document has no groups key, which clears the two groups read before.
    EXPECT_TRUE(config.groups.empty());
}

TEST_F(BridgingConfigurationTest, GroupsAreDumpedWithTheirPasswordHidden) {
    ASSERT_TRUE(config.deserialize(R"({"groups":[{"type":1,"id":"g","cryptoPassword":"0A0B"}]})"));
    const Group &group = config.groups.at(0);
    EXPECT_NE(serializeRedacted(group).find("\"cryptoPassword\":\"***\""), std::string::npos);
    EXPECT_NE(group.serialize().find("\"cryptoPassword\":\"0A0B\""), std::string::npos);
}

} // namespace
} // namespace ConfigurationObjects
