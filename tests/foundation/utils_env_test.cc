/*
 * Exercises reading, setting and expanding environment variables through the Utils helpers.
 * ScopedEnv puts each variable into a known state first, with a null value meaning unset, so
 * results do not depend on the environment the tests are started in. The later tests concern
 * expansion of references written as $@{NAME}, including values that contain references
 * themselves, and the limits that keep names, values and the whole text bounded.
 */
#include "foundation/utils_env.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/scoped_env.h"

TEST(UtilsEnv, BufferAndStringReads) {
    ScopedEnv set("TAVRIX_TEST_VALUE", "hello world");
    ScopedEnv unset("TAVRIX_TEST_UNSET", nullptr);
    char buffer[64];
    ASSERT_TRUE(Utils::getEnvToBuffer("TAVRIX_TEST_VALUE", buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "hello world");
    // Room for five characters and the terminating zero.
    char small[6];
    ASSERT_TRUE(Utils::getEnvToBuffer("TAVRIX_TEST_VALUE", small, sizeof(small)));
    EXPECT_STREQ(small, "hello");  // cut, still terminated
    EXPECT_FALSE(Utils::getEnvToBuffer("TAVRIX_TEST_UNSET", buffer, sizeof(buffer)));
    // The failed read emptied the buffer; the text from the first read is gone.
    EXPECT_STREQ(buffer, "");
    EXPECT_FALSE(Utils::getEnvToBuffer(nullptr, buffer, sizeof(buffer)));
    EXPECT_FALSE(Utils::getEnvToBuffer("TAVRIX_TEST_VALUE", nullptr, 8));

    EXPECT_EQ(Utils::getEnvString("TAVRIX_TEST_VALUE", "d"), "hello world");
    EXPECT_EQ(Utils::getEnvString("TAVRIX_TEST_UNSET", "d"), "d");
    // A null default becomes an empty string.
    EXPECT_EQ(Utils::getEnvString("TAVRIX_TEST_UNSET", nullptr), "");
    EXPECT_EQ(Utils::getEnvString(nullptr, "d"), "d");
}

TEST(UtilsEnv, OverlongNamesAreCut) {
    // Exactly as long as the limit, so the five characters added below are what gets cut, and the
    // lookup lands on this variable.
    std::string name(Utils::kMaxEnvNameLength, 'N');
    ScopedEnv set(name.c_str(), "cut");
    std::string longer = name + "EXTRA";
    EXPECT_EQ(Utils::getEnvString(longer.c_str(), "d"), "cut");
}

TEST(UtilsEnv, BoolTable) {
    struct Case {
        const char *value;
        bool defaultValue;
        bool result;
    };
    // The default counts only when the variable is unset. An empty value is set and means false,
    // even with a default of true.
    const Case cases[] = {
        {"yes", false, true}, {"Y", false, true},  {"true", false, true}, {"T", false, true},
        {"1", false, true},   {"0", true, false},  {"no", true, false},   {"", true, false},
        {"false", true, false}, {nullptr, true, true}, {nullptr, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.value != nullptr ? c.value : "(unset)") + (c.defaultValue ? " default true" : ""));
        ScopedEnv env("TAVRIX_TEST_BOOL", c.value);
        EXPECT_EQ(Utils::getEnvBool("TAVRIX_TEST_BOOL", c.defaultValue), c.result);
    }
}

TEST(UtilsEnv, SetEnvSetsAndRemoves) {
    // Starts the test with the variable unset, since the calls below change the real environment.
    ScopedEnv guard("TAVRIX_TEST_SET", nullptr);
    EXPECT_EQ(Utils::setEnv("TAVRIX_TEST_SET", "v1"), 0);
    EXPECT_EQ(Utils::getEnvString("TAVRIX_TEST_SET"), "v1");
    EXPECT_EQ(Utils::setEnv("TAVRIX_TEST_SET", nullptr), 0);
    EXPECT_EQ(Utils::getEnvString("TAVRIX_TEST_SET", "gone"), "gone");
    // An empty name, a name with an equals sign and a null name are each refused with a non-zero
    // result.
    EXPECT_NE(Utils::setEnv("", "x"), 0);
    EXPECT_NE(Utils::setEnv("A=B", "x"), 0);
    EXPECT_NE(Utils::setEnv(nullptr, "x"), 0);
}

TEST(UtilsEnv, ExpandReferencesTable) {
    ScopedEnv foo("FOO", "bar");
    ScopedEnv unset("TAVRIX_TEST_UNSET", nullptr);
    ScopedEnv outer("TAVRIX_TEST_OUTER", "<$@{FOO}>");
    ScopedEnv self("TAVRIX_TEST_SELF", "$@{TAVRIX_TEST_SELF}");
    ScopedEnv ping("TAVRIX_TEST_PING", "$@{TAVRIX_TEST_PONG}");
    ScopedEnv pong("TAVRIX_TEST_PONG", "$@{TAVRIX_TEST_PING}");
    ScopedEnv doubling("TAVRIX_TEST_DOUBLE", "$@{TAVRIX_TEST_DOUBLE}$@{TAVRIX_TEST_DOUBLE}");
    struct Case {
        const char *text;
        const char *expanded;
    };
    // Values are expanded again: the OUTER case first becomes [<$@{FOO}>] and then [<bar>]. A
    // reference without a closing brace stays as written, an unset one vanishes, and one that
    // names itself comes back unchanged.
    const Case cases[] = {
        {"x$@{FOO}y$@{FOO}", "xbarybar"},
        {"a$@{TAVRIX_TEST_UNSET}b", "ab"},
        {"keep $@{FOO", "keep $@{FOO"},
        {"$@{FOO} then $@{ open", "bar then $@{ open"},
        {"[$@{TAVRIX_TEST_OUTER}]", "[<bar>]"},
        {"$@{}", ""},
        {"no references", "no references"},
        {"", ""},
        {"$@{TAVRIX_TEST_SELF}", "$@{TAVRIX_TEST_SELF}"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Utils::expandEnvironmentReferences(c.text), c.expanded) << c.text;
    }
    EXPECT_EQ(Utils::expandEnvironmentReferences(nullptr), "");

    // Mutual references flip for a bounded number of rounds, then stop.
    std::string flip = Utils::expandEnvironmentReferences("$@{TAVRIX_TEST_PING}");
    // Which of the two is left depends on whether the number of rounds is even or odd, so both are
    // accepted.
    EXPECT_TRUE(flip == "$@{TAVRIX_TEST_PING}" || flip == "$@{TAVRIX_TEST_PONG}") << flip;
    // A reference that doubles each round stays bounded in size.
    std::string doubled = Utils::expandEnvironmentReferences("$@{TAVRIX_TEST_DOUBLE}");
    EXPECT_LE(doubled.size(), Utils::kMaxExpandedTextLength);
    // Shows that expansion went on for several rounds. The reference is 22 characters long, so
    // doubling all of them gives 32 * 22 = 704 after five rounds and 1408 after six.
    EXPECT_GT(doubled.size(), 1000u);
}

TEST(UtilsEnv, ManyDistinctReferencesAllExpand) {
    // Keeps every ScopedEnv alive until the text has been expanded.
    std::vector<std::unique_ptr<ScopedEnv>> vars;
    std::string text;
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        // Names such as V1 and V10 share a beginning, so each must be matched up to its closing
        // brace.
        std::string name = "TAVRIX_TEST_V" + std::to_string(i);
        vars.push_back(std::make_unique<ScopedEnv>(name.c_str(), std::to_string(i).c_str()));
        text += "$@{" + name + "},";
        expected += std::to_string(i) + ",";
    }
    EXPECT_EQ(Utils::expandEnvironmentReferences(text.c_str()), expected);
}

TEST(UtilsEnv, ExpandedValuesAreCut) {
    std::string huge(2000, 'v');
    ScopedEnv big("TAVRIX_TEST_BIG", huge.c_str());
    std::string out = Utils::expandEnvironmentReferences("<$@{TAVRIX_TEST_BIG}>");
    // The cut applies to the inserted value; the characters around the reference survive.
    EXPECT_EQ(out, "<" + std::string(Utils::kMaxExpandedValueLength, 'v') + ">");
}
