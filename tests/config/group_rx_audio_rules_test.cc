/*
 * Reads rule texts through readText and compares the resulting members, first the numeric and
 * boolean members of one rule across a table of texts, then which elements of a list become rules.
 */
#include "config/group_rx_audio_rules.h"

#include <gtest/gtest.h>

#include "config/json_binding.h"
#include "record_test_helpers.h"

namespace ConfigurationObjects {
namespace {

// A rule's numbers are taken only as whole JSON numbers their member holds;
// anything else keeps the default, as the group's rules always did.
TEST(GroupRxAudioRules, NumbersAreTakenOnlyAsTheyStand) {
    struct Case {
        const char *element;
        uint32_t ssrc;
        int32_t leftPerc;
        int32_t gainPerc;
        bool muted;
    };
    // Values one past a limit, such as 4294967296 for the unsigned ssrc, fall back to the default
    // 0 rather than wrapping, while the limits themselves are kept.
    const Case cases[] = {
        {R"({})", 0, 100, 0, false},
        {R"({"ssrc":4294967295,"leftPerc":-2147483648,"gainPerc":2147483647,"muted":true})", 4294967295u,
         -2147483647 - 1, 2147483647, true},
        {R"({"ssrc":4294967296,"leftPerc":2147483648,"gainPerc":-2147483649})", 0, 100, 0, false},
        {R"({"ssrc":-1,"leftPerc":1.5,"gainPerc":true,"muted":1})", 0, 100, 0, false},
        {R"({"ssrc":"7","leftPerc":"5","gainPerc":null,"muted":"true"})", 0, 100, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.element);
        const auto rule = readText<GroupRxAudioRule>(c.element);
        EXPECT_EQ(rule.ssrc, c.ssrc);
        EXPECT_EQ(rule.leftPerc, c.leftPerc);
        EXPECT_EQ(rule.rightPerc, 100);
        EXPECT_EQ(rule.gainPerc, c.gainPerc);
        EXPECT_EQ(rule.muted, c.muted);
    }
}

// Two of the five elements survive, in their order, and a list that is no array, an absent key or
// a root array gives no rules and no failure.
TEST(GroupRxAudioRules, OnlyObjectsOfTheListAreRules) {
    const auto rules = readText<GroupRxAudioRules>(R"({"rxAudio":[{"alias":"A"},"junk",5,null,{"nodeId":"n"}]})");
    ASSERT_EQ(rules.rxAudio.size(), 2u);
    EXPECT_EQ(rules.rxAudio[0].alias, "A");
    EXPECT_EQ(rules.rxAudio[1].nodeId, "n");
    for (const char *text : {R"({"rxAudio":{"alias":"A"}})", R"({})", "[]"}) {
        EXPECT_TRUE(readText<GroupRxAudioRules>(text).rxAudio.empty()) << text;
    }
}

} // namespace
} // namespace ConfigurationObjects
