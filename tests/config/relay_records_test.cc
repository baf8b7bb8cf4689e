/*
 * Pins down the JSON form of a relay entry and of the cluster that lists such entries: what must
 * be present, what the reader fills in for absent keys and the exact text written. The cases read
 * through deserializeRecord directly or through the shared helpers, which report a text that fails
 * to read and then carry on with the record as that read left it. The cluster cases rest on the
 * entry rules, because an entry that fails on its own costs the cluster its whole list.
 */
#include <gtest/gtest.h>

#include "config/json_binding.h"
#include "config/zuvanpoint.h"
#include "config/zuvanpoint_cluster.h"
#include "record_test_helpers.h"

namespace ConfigurationObjects {
namespace {

// Presence of the host key is what counts, not its type: a string host passes and leaves address
// and port at their defaults. The held sni is gone even though the read returns false, so old
// values do not outlive this kind of failure.
TEST(Zuvanpoint, HostIsRequiredButMayBeAnyType) {
    Zuvanpoint entry;
    entry.sni = "held";
    EXPECT_FALSE(deserializeRecord("{}", entry));
    EXPECT_EQ(entry.sni, "") << "reset before the failure";
    EXPECT_FALSE(deserializeRecord("[]", entry));

    ASSERT_TRUE(deserializeRecord(R"({"host":"127.0.0.1","sni":"s"})", entry));
    EXPECT_EQ(entry.host.address, "");
    EXPECT_EQ(entry.host.port, 0);
    EXPECT_EQ(entry.sni, "s");
}

// Writing both records compares all the written defaults at once. The literal text then fixes the
// values themselves, since two defaults changed alike would still pass the first comparison.
TEST(Zuvanpoint, ReadDefaultsMatchConstruction) {
    const auto read = readText<Zuvanpoint>(R"({"host":{"address":"127.0.0.1","port":7443}})");
    Zuvanpoint built;
    built.host.address = "127.0.0.1";
    built.host.port = 7443;
    EXPECT_TRUE(built.verifyPeer);
    EXPECT_EQ(serializeRecord(read), serializeRecord(built));
    EXPECT_EQ(serializeRecord(read),
              R"({"additionalProtocols":"","allowSelfSignedCertificate":false,"caCertificates":[],"certificate":"",)"
              R"("certificateKey":"","connectionTimeoutSecs":0,"disableMessageSigning":false,)"
              R"("host":{"address":"127.0.0.1","port":7443},"path":"","protocol":0,"sni":"",)"
              R"("tcpTxOptions":{"priority":3,"ttl":-1},"transactionTimeoutMs":0,"verifyPeer":true})");
    // clear must bring back the default true, which plain zeroing would turn into false.
    built.verifyPeer = false;
    built.clear();
    EXPECT_TRUE(built.verifyPeer);
}

TEST(Zuvanpoint, ProtocolIsCarriedUnchecked) {
    struct Row {
        const char *protocol;
        int32_t expected;
    };
    // A number is stored as it stands, 5 included. A boolean or a quoted digit does not count as a
    // number and gives 0, so true does not become 1.
    const Row rows[] = {{"2", Zuvanpoint::zppQuic}, {"true", 0}, {"5", 5}, {"\"1\"", 0}};
    for (const Row &row : rows) {
        const std::string text = std::string(R"({"host":{},"protocol":)") + row.protocol + "}";
        EXPECT_EQ(readText<Zuvanpoint>(text.c_str()).protocol, row.expected) << text;
    }
}

TEST(Zuvanpoint, FullEntryRoundTripsAndRedactsItsKey) {
    const std::string text = expectStableRoundTrip<Zuvanpoint>(
        R"({"host":{"address":"relay.example","port":8443},"certificate":"C","certificateKey":"K",)"
        R"("verifyPeer":false,"allowSelfSignedCertificate":true,"caCertificates":["A"],"transactionTimeoutMs":-5,)"
        R"("disableMessageSigning":true,"connectionTimeoutSecs":3,"tcpTxOptions":{"priority":1,"ttl":4},)"
        R"("sni":"n","protocol":1,"path":"/ws","additionalProtocols":"x"})");
    // Fourteen is the whole written form, and the sample above names all of these keys; a key
    // added to the writer changes the count.
    EXPECT_EQ(Json::parse(text).size(), 14u);
    const auto entry = readText<Zuvanpoint>(text.c_str());
    EXPECT_FALSE(entry.verifyPeer);
    EXPECT_EQ(entry.transactionTimeoutMs, -5);
    // The searched strings include the quotes and the colon, so certificate cannot match inside
    // certificateKey.
    const std::string redacted = serializeRedacted(entry);
    EXPECT_NE(redacted.find("\"certificateKey\":\"***\""), std::string::npos);
    EXPECT_NE(redacted.find("\"certificate\":\"C\""), std::string::npos);
}

TEST(ZuvanpointCluster, OneBadEntryEmptiesTheList) {
    const auto defaults = readText<ZuvanpointCluster>("{}");
    EXPECT_EQ(serializeRecord(defaults), R"({"connectionStrategy":0,"connectionTimeoutSecs":5,"rolloverSecs":10,)"
                                         R"("transactionTimeoutMs":10000,"zuvanpoints":[]})");
    // In the first list the good entry is dropped along with the one that has no host. The cluster
    // itself still reads successfully, so a caller sees an empty list and no error.
    for (const char *list : {R"([{"host":{"address":"127.0.0.1"}},{"sni":"x"}])", R"([{}])",
                             R"([{"host":{}},5])", R"({"host":{}})"}) {
        const std::string text = std::string(R"({"zuvanpoints":)") + list + "}";
        EXPECT_TRUE(readText<ZuvanpointCluster>(text.c_str()).zuvanpoints.empty()) << text;
    }
    // A string host is enough for an entry to count, so both stay in the list and the second one
    // gets the entry defaults.
    const auto two = readText<ZuvanpointCluster>(R"({"zuvanpoints":[{"host":{"address":"a"}},{"host":"b"}]})");
    ASSERT_EQ(two.zuvanpoints.size(), 2u);
    EXPECT_EQ(two.zuvanpoints[0].host.address, "a");
    EXPECT_TRUE(two.zuvanpoints[1].verifyPeer);
}

TEST(ZuvanpointCluster, FullClusterRoundTrips) {
    // The cluster values differ from the defaults 0, 10, 5 and 10000, so a key lost in reading
    // would come back as its default and fail against the sample.
    expectFaithfulRoundTrip<ZuvanpointCluster>(
        R"({"connectionStrategy":1,"rolloverSecs":3,"connectionTimeoutSecs":2,"transactionTimeoutMs":900,)"
        R"("zuvanpoints":[{"host":{"address":"a","port":1},"certificateKey":"k"},{"host":{"address":"b"}}]})");
}

} // namespace
} // namespace ConfigurationObjects
