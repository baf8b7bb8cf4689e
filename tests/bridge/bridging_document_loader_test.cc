/*
 * Feeds short JSON documents to the loader and checks what comes back: whether the text is
 * accepted, the binding it works out for each bridge id, the records it fills and the lines it
 * logs. Binding rules sit in one parameterised table, where each case adds members to the same
 * one-bridge document; refusals, the grace limit and the naming of stray keys have tests of their
 * own. A log capture has to exist before the load whose lines it should hold, and it keeps
 * gathering across loads in the same test.
 */
#include "bridge/bridging_document_loader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

using ConfigurationObjects::BridgingConfiguration;
using ConfigurationObjects::NsmNode;

constexpr const char *kTag = "BridgeServer";

// Sets just the two members that the binding is resolved from and compared with; the rest of the
// record keeps its defaults.
NsmNode node(const std::string &id, const std::string &domainId) {
    NsmNode n;
    n.id = id;
    n.domainId = domainId;
    return n;
}

// One bridge "b" with the given extra members.
std::string bridgeDocument(const std::string &members) {
    // The members are pasted straight after the empty group list, so a non-empty string must begin
    // with its own comma: `,"lossGraceMs":1500` yields
    // `{"id":"b","groups":[],"lossGraceMs":1500}`. An empty string leaves a plain bridge.
    return R"({"bridges":[{"id":"b","groups":[])" + members + R"(}],"groups":[]})";
}

struct BindingCase {
    // Also becomes the test's name, so two cases must still differ once spaces and punctuation
    // have turned into underscores.
    const char *what;
    std::vector<NsmNode> nodes;
    std::string members;
    // In the order node id, domain id, resource id, grace. An empty initialiser stands for a
    // bridge without resource gating and with grace 0.
    NsmBinding expected;
    const char *line;  // a line the case must log, or null
    // Read only when a line is given; the 0 in the other cases is a filler.
    int32_t level;
};

class BindingTest : public ::testing::TestWithParam<BindingCase> {};

TEST_P(BindingTest, ResolvesOrRefusesTheBinding) {
    const BindingCase &c = GetParam();
    LogCapture capture;
    BridgingConfiguration configuration;
    NsmBindings bindings;
    // A binding that cannot be resolved does not refuse the document: the load still succeeds, and
    // the problem shows only in the log and in the empty binding.
    ASSERT_TRUE(BridgingDocumentLoader::load(bridgeDocument(c.members), c.nodes, configuration, bindings));
    // Must come before the lookup below, since operator[] would insert an empty entry and an
    // unbound case would then pass without the loader having stored anything.
    ASSERT_EQ(bindings.count("b"), 1u);
    const NsmBinding &b = bindings["b"];
    EXPECT_EQ(b.nodeId, c.expected.nodeId);
    EXPECT_EQ(b.domainId, c.expected.domainId);
    EXPECT_EQ(b.resourceId, c.expected.resourceId);
    EXPECT_EQ(b.lossGraceMs, c.expected.lossGraceMs);
    // Cases without a line do not claim that the log stays quiet; they just leave it unchecked.
    if (c.line != nullptr) {
        EXPECT_TRUE(capture.has(c.level, kTag, c.line)) << c.line;
    }
}

// With two nodes a resource id alone is ambiguous and needs a domain; with one node the same
// document binds to it.
const std::vector<NsmNode> kTwoNodes = {node("n1", "d1"), node("n2", "d2")};
const std::vector<NsmNode> kOneNode = {node("n1", "d1")};

// A domain id picks the node that carries it: "d2" against the two nodes gives node "n2". The
// older spellings end in the same binding, some with a warning. A domain that matches no node, or
// one given without a resource id, logs an error and leaves the binding empty. A value of the
// wrong type counts as absent, so a numeric domainId lets the legacy key "d2" decide.
INSTANTIATE_TEST_SUITE_P(
    Bindings, BindingTest,
    ::testing::Values(
        BindingCase{"unbound", kTwoNodes, "", {}, nullptr, 0},
        BindingCase{"by domain", kTwoNodes, R"(,"nsmResource":{"id":"r","domainId":"d2"})", {"n2", "d2", "r", 0},
                    nullptr, 0},
        BindingCase{"only an id with one node", kOneNode, R"(,"nsmResource":{"id":"r"})", {"n1", "d1", "r", 0},
                    nullptr, 0},
        BindingCase{"only an id with two nodes", kTwoNodes, R"(,"nsmResource":{"id":"r"})", {}, 
                    "bridge 'b' nsmResource 'r' NSM binding failed (nsmResource.domainId is required when multiple "
                    "NSM nodes are configured) \xE2\x80\x94 ignoring resource gating",
                    kLogError},
        BindingCase{"no nodes", {}, R"(,"nsmResource":{"id":"r","domainId":"d1"})", {},
                    "bridge 'b' nsmResource 'r' NSM binding failed (no NSM nodes configured) \xE2\x80\x94 ignoring "
                    "resource gating",
                    kLogError},
        BindingCase{"unknown domain", kTwoNodes, R"(,"nsmResource":{"id":"r","domainId":"dx"})", {},
                    "bridge 'b' nsmResource 'r' NSM binding failed (domainId 'dx' does not match any configured NSM "
                    "node domainId) \xE2\x80\x94 ignoring resource gating",
                    kLogError},
        BindingCase{"deprecated resource key", kTwoNodes, R"(,"resource":{"id":"r","domainId":"d1"})",
                    {"n1", "d1", "r", 0},
                    "bridge 'b' uses deprecated 'resource' \xE2\x80\x94 prefer 'nsmResource' with id/domainId",
                    kLogWarning},
        BindingCase{"legacy node id", kTwoNodes, R"(,"nsmResource":{"id":"r","nsmNodeId":"n2"})",
                    {"n2", "d2", "r", 0},
                    "bridge 'b' nsmResource 'r' uses deprecated nsmNodeId \xE2\x80\x94 prefer domainId", kLogWarning},
        BindingCase{"legacy domain key", kTwoNodes, R"(,"nsmResource":{"id":"r","nsmDomainId":"d2"})",
                    {"n2", "d2", "r", 0}, nullptr, 0},
        BindingCase{"domain without a resource", kTwoNodes, R"(,"nsmResource":{"domainId":"d1"})", {},
                    "bridge 'b' nsmResource.domainId/nsmNodeId is set without nsmResource.id \xE2\x80\x94 ignoring "
                    "resource gating",
                    kLogError},
        BindingCase{"grace as integer", kTwoNodes, R"(,"lossGraceMs":1500)", {"", "", "", 1500}, nullptr, 0},
        BindingCase{"grace as float counts as absent", kTwoNodes, R"(,"lossGraceMs":1500.0)", {}, nullptr, 0},
        BindingCase{"negative grace is 0", kTwoNodes, R"(,"lossGraceMs":-5)", {}, nullptr, 0},
        BindingCase{"key written with an escape", kTwoNodes, R"(,"nsm\u0052esource":{"id":"r","domainId":"d1"})",
                    {"n1", "d1", "r", 0}, nullptr, 0},
        BindingCase{"binding of the wrong type", kTwoNodes, R"(,"nsmResource":"r")", {}, nullptr, 0},
        BindingCase{"domain of the wrong type leaves the legacy domain key", kTwoNodes,
                    R"(,"nsmResource":{"id":"r","domainId":2,"nsmDomainId":"d2"})", {"n2", "d2", "r", 0},
                    "bridging configuration from text: key \"bridges[0].nsmResource.domainId\" has the wrong type (a "
                    "number where a string belongs) - using \"nsmDomainId\" instead",
                    kLogWarning}),
    [](const ::testing::TestParamInfo<BindingCase> &info) {
        // Test names may hold only letters, digits and underscores, so "no nodes" becomes
        // "no_nodes".
        std::string name = info.param.what;
        for (char &ch : name) {
            // The cast matters because isalnum is undefined for a negative char.
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(BridgingDocumentLoader, TheLaterOfTwoBridgesWithOneIdWins) {
    BridgingConfiguration configuration;
    NsmBindings bindings;
    const std::string text =
        R"({"bridges":[{"id":"b","nsmResource":{"id":"r1","domainId":"d1"}},)"
        R"({"id":"b","nsmResource":{"id":"r2","domainId":"d2"}},{"name":"no id"}],"groups":[]})";
    ASSERT_TRUE(BridgingDocumentLoader::load(text, kTwoNodes, configuration, bindings));
    // Bindings are keyed by bridge id, so the two "b" entries share one slot and the bridge
    // without an id gets none.
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings["b"].resourceId, "r2");
    EXPECT_EQ(bindings["b"].nodeId, "n2");
    // The records themselves are not merged: both "b" bridges and the nameless one stay in the
    // configuration.
    EXPECT_EQ(configuration.bridges.size(), 3u);
}

TEST(BridgingDocumentLoader, BadTextIsRefusedWithItsLine) {
    struct Case {
        const char *text;
        const char *reason;
    };
    // The position is where reading stopped. In "not json" the "n" could still begin null, so
    // column 2 is the first misfit. The truncated list has 14 characters on its second line, so
    // the error lies one past them, at column 15. The last text is well-formed JSON and fails
    // later, at the records, hence no position.
    const Case cases[] = {
        {"", "it is not JSON at line 1 column 1"},
        {"not json", "it is not JSON at line 1 column 2"},
        {"{\"bridges\":[],\n \"groups\":[1,2", "it is not JSON at line 2 column 15"},
        {R"({"groups":[{"id":"g","type":"audio"}]})", "its records cannot be read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Created anew in each round, so a line logged for an earlier case cannot satisfy this
        // one.
        LogCapture capture;
        BridgingConfiguration configuration;
        NsmBindings bindings;
        // The last argument is how log lines name the source; a load without it says "text"
        // instead, as the binding table shows.
        EXPECT_FALSE(BridgingDocumentLoader::load(c.text, kTwoNodes, configuration, bindings, "file '/etc/b.json'"));
        EXPECT_TRUE(capture.has(kLogError, kTag, "loadBridgingConfigurationFromJson cannot deserialize json"));
        EXPECT_TRUE(capture.has(kLogError, kTag,
                                std::string("bridging configuration from file '/etc/b.json' refused: ") + c.reason));
    }
}

// The grace is added to a clock reading: a value near the top of 64 bits
// wrapped into no grace at all.
TEST(BridgingDocumentLoader, LossGraceAboveOneDayRefusesTheDocument) {
    struct Case {
        // Kept as text because it is pasted into the JSON and must reappear digit for digit in the
        // refusal.
        const char *grace;
        bool accepted;
        uint64_t read;
    };
    // The limit is inclusive: 24 * 60 * 60 * 1000 = 86400000 is accepted and one more is not. The
    // last value is the largest that 64 bits hold.
    const Case cases[] = {
        {"86400000", true, 86400000},
        {"86400001", false, 0},
        {"18446744073709551615", false, 0},
    };
    // Ties the table to the constant: if the limit moves, this fails first and shows that the
    // boundary values need moving too.
    ASSERT_EQ(BridgingDocumentLoader::kMaxLossGraceMs, 86400000u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.grace);
        LogCapture capture;
        BridgingConfiguration configuration;
        NsmBindings bindings;
        // Bridge "a" comes first so that the message has to carry the real index, bridges[1].
        const std::string text = R"({"bridges":[{"id":"a"},{"id":"b","lossGraceMs":)" + std::string(c.grace) + "}]}";
        EXPECT_EQ(BridgingDocumentLoader::load(text, kTwoNodes, configuration, bindings, "file '/etc/b.json'"),
                  c.accepted);
        if (c.accepted) {
            EXPECT_EQ(bindings["b"].lossGraceMs, c.read);
        } else {
            // Stricter than for a negative or fractional grace, which reads as 0 and leaves the
            // document accepted: a value above the limit refuses the whole document.
            EXPECT_TRUE(capture.has(kLogError, kTag,
                                    std::string("\"bridges[1].lossGraceMs\" is ") + c.grace +
                                        ", outside 0 to 86400000 - record refused"));
            EXPECT_TRUE(capture.has(kLogError, kTag,
                                    "bridging configuration from file '/etc/b.json' refused: its records cannot be "
                                    "read"));
        }
    }
}

// Warning lines of the document read from file '/etc/audit.json'.
std::vector<std::string> auditLines(LogCapture &capture) {
    const std::string prefix = "bridging configuration from file '/etc/audit.json': ";
    std::vector<std::string> lines;
    for (const auto &line : capture.lines()) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (line.level == kLogWarning && line.tag == kTag && line.text.rfind(prefix, 0) == 0) {
            lines.push_back(line.text.substr(prefix.size()));
        }
    }
    return lines;
}

// The loader's own keys (the binding, the grace) count as known; the
// records' mistakes are named once per document text.
TEST(BridgingDocumentLoader, KeysNobodyTakesAreNamedOncePerDocument) {
    const std::string text =
        R"({"bridges":[{"id":"b","groups":["g"],"lossGraceMs":1500,"nsmResource":{"id":"r","domainId":"d1"}},)"
        R"({"id":"c","lossGraceMs":"soon"}],)"
        R"("groups":[{"id":"g","type":1,"rx":{"address":"239.1.1.1","prot":5000},"txAudio":{}}],"comment":"x"})";
    // Compared in logging order, which is not the order in the text: "comment" stands last there
    // but is named before the key inside the group.
    const std::vector<std::string> expected = {
        "key \"bridges[1].lossGraceMs\" has the wrong type (a string where a whole number belongs) - using the "
        "default 0",
        "unknown key \"comment\" ignored",
        "unknown key \"groups[0].rx.prot\" ignored",
    };
    LogCapture capture;
    BridgingConfiguration configuration;
    NsmBindings bindings;
    ASSERT_TRUE(BridgingDocumentLoader::load(text, kTwoNodes, configuration, bindings, "file '/etc/audit.json'"));
    EXPECT_EQ(bindings["b"].lossGraceMs, 1500u);
    EXPECT_EQ(bindings["b"].resourceId, "r");
    ASSERT_EQ(configuration.groups.size(), 1u);
    // The misspelt "prot" is not taken for the port, which keeps its default.
    EXPECT_EQ(configuration.groups[0].rx.port, 0);
    EXPECT_EQ(auditLines(capture), expected);

    ASSERT_TRUE(BridgingDocumentLoader::load(text, kTwoNodes, configuration, bindings, "file '/etc/audit.json'"));
    // The capture still holds the first load's three lines, so an equal count means the second
    // load added none.
    EXPECT_EQ(auditLines(capture).size(), expected.size()) << "an unchanged document is not named again";

    // Drops the closing brace and appends one more unknown key. The text is now a different one,
    // so the old mistakes are named again along with the new: 3 + 4 = 7 lines.
    const std::string changed = text.substr(0, text.size() - 1) + R"(,"comment2":1})";
    ASSERT_TRUE(BridgingDocumentLoader::load(changed, kTwoNodes, configuration, bindings, "file '/etc/audit.json'"));
    EXPECT_EQ(auditLines(capture).size(), 2 * expected.size() + 1);
}

}  // namespace
