#include "bridge/bridging_document_loader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

using ConfigurationObjects::BridgingConfiguration;
using ConfigurationObjects::NsmNode;

constexpr const char *kTag = "BridgeServer";

NsmNode node(const std::string &id, const std::string &domainId) {
    NsmNode n;
    n.id = id;
    n.domainId = domainId;
    return n;
}

// One bridge "b" with the given extra members.
std::string bridgeDocument(const std::string &members) {
    return R"({"bridges":[{"id":"b","groups":[])" + members + R"(}],"groups":[]})";
}

struct BindingCase {
    const char *what;
    std::vector<NsmNode> nodes;
    std::string members;
    NsmBinding expected;
    const char *line;  // a line the case must log, or null
    int32_t level;
};

class BindingTest : public ::testing::TestWithParam<BindingCase> {};

TEST_P(BindingTest, ResolvesOrRefusesTheBinding) {
    const BindingCase &c = GetParam();
    LogCapture capture;
    BridgingConfiguration configuration;
    NsmBindings bindings;
    ASSERT_TRUE(BridgingDocumentLoader::load(bridgeDocument(c.members), c.nodes, configuration, bindings));
    ASSERT_EQ(bindings.count("b"), 1u);
    const NsmBinding &b = bindings["b"];
    EXPECT_EQ(b.nodeId, c.expected.nodeId);
    EXPECT_EQ(b.domainId, c.expected.domainId);
    EXPECT_EQ(b.resourceId, c.expected.resourceId);
    EXPECT_EQ(b.lossGraceMs, c.expected.lossGraceMs);
    if (c.line != nullptr) {
        EXPECT_TRUE(capture.has(c.level, kTag, c.line)) << c.line;
    }
}

const std::vector<NsmNode> kTwoNodes = {node("n1", "d1"), node("n2", "d2")};
const std::vector<NsmNode> kOneNode = {node("n1", "d1")};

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
        BindingCase{"binding of the wrong type", kTwoNodes, R"(,"nsmResource":"r")", {}, nullptr, 0}),
    [](const ::testing::TestParamInfo<BindingCase> &info) {
        std::string name = info.param.what;
        for (char &ch : name) {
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
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings["b"].resourceId, "r2");
    EXPECT_EQ(bindings["b"].nodeId, "n2");
    EXPECT_EQ(configuration.bridges.size(), 3u);
}

TEST(BridgingDocumentLoader, BadTextIsRefusedWithItsLine) {
    struct Case {
        const char *text;
        const char *reason;
    };
    const Case cases[] = {
        {"", "it is not JSON"},
        {"not json", "it is not JSON"},
        {"[1,2", "it is not JSON"},
        {R"({"groups":[{"id":"g","type":"audio"}]})", "its records cannot be read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture capture;
        BridgingConfiguration configuration;
        NsmBindings bindings;
        EXPECT_FALSE(BridgingDocumentLoader::load(c.text, kTwoNodes, configuration, bindings, "file '/etc/b.json'"));
        EXPECT_TRUE(capture.has(kLogError, kTag, "loadBridgingConfigurationFromJson cannot deserialize json"));
        EXPECT_TRUE(capture.has(kLogError, kTag,
                                std::string("bridging configuration from file '/etc/b.json' refused: ") + c.reason));
    }
}

}  // namespace
