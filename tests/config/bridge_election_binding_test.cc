/*
 * Checks how the resource binding inside a bridge element is read: which of two resource objects
 * stands, which domain key is taken, what the loss grace becomes and what the audit reports. The
 * first test runs a table of elements, giving each a fresh audit and a fresh binding. The second
 * reads twice into one binding, to show that a read starts from a reset state.
 */
#include "config/bridge_election_binding.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/json_binding.h"
#include "config/read_audit.h"
#include "record_test_helpers.h"

namespace ConfigurationObjects {
namespace {

// What a "bridges" element gives the daemon's binding, one row per way the
// element can be written, and what the document's audit says of it.
TEST(BridgeElectionBinding, ReadsTheBindingAsTheDaemonTakesIt) {
    struct Case {
        const char *element;
        bool nsmResource;
        bool resource;
        const char *id;        // of the binding that stands
        const char *domain;    // "domainId" when given as text, else "nsmDomainId"
        uint64_t lossGraceMs;
        std::vector<std::string> findings;
    };
    // A domainId of "" counts as given, so it beats "old" and the domain is empty. A domainId of 5
    // does not count, so "old" stands and a finding is recorded. Both -5 and 1500.0 leave
    // lossGraceMs at 0, but just the second is reported.
    const Case cases[] = {
        {R"({})", false, false, "", "", 0, {}},
        {R"({"nsmResource":{"id":"r","domainId":"d","nsmNodeId":"n"}})", true, false, "r", "d", 0, {}},
        {R"({"nsmResource":{"id":"r","domainId":"","nsmDomainId":"old"}})", true, false, "r", "", 0, {}},
        {R"({"nsmResource":{"id":"r","nsmDomainId":"old"}})", true, false, "r", "old", 0, {}},
        {R"({"nsmResource":{"id":"r","domainId":5,"nsmDomainId":"old"}})", true, false, "r", "old", 0,
         {"key \"nsmResource.domainId\" has the wrong type (a number where a string belongs) - using "
          "\"nsmDomainId\" instead"}},
        {R"({"resource":{"id":"legacy"}})", false, true, "legacy", "", 0, {}},
        {R"({"nsmResource":{"id":"new"},"resource":{"id":"legacy"}})", true, true, "new", "", 0, {}},
        {R"({"nsmResource":"r","resource":{"id":"legacy"}})", false, true, "legacy", "", 0,
         {"key \"nsmResource\" has the wrong type (a string where an object belongs) - ignoring it"}},
        {R"({"lossGraceMs":1500})", false, false, "", "", 1500, {}},
        {R"({"lossGraceMs":-5})", false, false, "", "", 0, {}},
        {R"({"lossGraceMs":18446744073709551615})", false, false, "", "", 18446744073709551615u, {}},
        {R"({"lossGraceMs":1500.0})", false, false, "", "", 0,
         {"key \"lossGraceMs\" has the wrong type (a number where a whole number belongs) - using the default 0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.element);
        Json element;
        ASSERT_TRUE(parseJsonText(c.element, element));
        // The read below is not handed the audit, so the audit has to be alive before it. Its
        // findings are then asked for with the same element object.
        ReadAudit audit;
        BridgeElectionBinding binding;
        ASSERT_TRUE(readRecord(element, binding));
        EXPECT_EQ(binding.nsmResourceGiven, c.nsmResource);
        EXPECT_EQ(binding.resourceGiven, c.resource);
        // With both objects given, nsmResource wins: ids "new" and "legacy" expect "new". With
        // neither, this compares an untouched resource whose strings are empty.
        const NsmResourceBinding &stands = binding.nsmResourceGiven ? binding.nsmResource : binding.resource;
        EXPECT_EQ(stands.id, c.id);
        EXPECT_EQ(stands.domainIdGiven ? stands.domainId : stands.nsmDomainId, c.domain);
        EXPECT_EQ(binding.lossGraceMs, c.lossGraceMs);
        EXPECT_EQ(audit.findings(element), c.findings);
    }
}

// Read again, a binding keeps nothing of the element before.
TEST(BridgeElectionBinding, ReadingAgainForgetsTheLastElement) {
    BridgeElectionBinding binding;
    ASSERT_TRUE(deserializeRecord(R"({"nsmResource":{"id":"r","domainId":"d"},"lossGraceMs":9})", binding));
    // This element has no nsmResource and no lossGraceMs, so "r", "d" and 9 would show below if
    // the reset were skipped.
    ASSERT_TRUE(deserializeRecord(R"({"resource":{"nsmDomainId":"x"}})", binding));
    EXPECT_FALSE(binding.nsmResourceGiven);
    EXPECT_TRUE(binding.nsmResource.id.empty());
    EXPECT_FALSE(binding.nsmResource.domainIdGiven);
    EXPECT_TRUE(binding.resourceGiven);
    EXPECT_EQ(binding.resource.nsmDomainId, "x");
    EXPECT_EQ(binding.lossGraceMs, 0u);
}

} // namespace
} // namespace ConfigurationObjects
