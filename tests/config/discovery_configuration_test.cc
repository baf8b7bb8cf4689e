/*
 * Pins which discovery defaults come from constructing the record and which appear only when text
 * is read. The reader supplies an SSDP or SAP address once the text holds that section; a
 * constructed record, or a section the text leaves out, keeps an empty address and port 0. Writing
 * therefore shows the empty values, and reading that output back fills them in. The tests parse
 * short texts, then compare members directly or look at the written JSON tree.
 */
#include <string>

#include <gtest/gtest.h>

#include "config/discovery_configuration.h"
#include "config/json_binding.h"
#include "record_test_helpers.h"
#include "written_json.h"

namespace ConfigurationObjects {
namespace {

TEST(DiscoveryConfiguration, ReaderFillsSsdpAndSapAddresses) {
    struct Row {
        const char *text;
        const char *ssdpAddress;
        int32_t ssdpPort;
        const char *sapAddress;
        int32_t sapPort;
    };
    const Row rows[] = {
        {R"({"ssdp":{}})", "255.255.255.255", 1900, "", 0},
        {R"({"ssdp":{"address":{"address":"239.255.255.250"}}})", "239.255.255.250", 1900, "", 0},
        {R"({"ssdp":{"address":{"address":"","port":0}}})", "255.255.255.255", 1900, "", 0},
        {R"({"ssdp":{"address":{"address":"10.0.0.1","port":2000}}})", "10.0.0.1", 2000, "", 0},
        {R"({"ssdp":{"address":"x"}})", "255.255.255.255", 1900, "", 0},
        {R"({"sap":{"enabled":true}})", "", 0, "224.2.127.254", 9875},
        {R"({"sap":{"address":{"port":1}}})", "", 0, "224.2.127.254", 1},
        {R"({})", "", 0, "", 0},
    };
    for (const Row &row : rows) {
        const auto discovery = readText<DiscoveryConfiguration>(row.text);
        EXPECT_EQ(discovery.ssdp.address.address, row.ssdpAddress) << row.text;
        EXPECT_EQ(discovery.ssdp.address.port, row.ssdpPort) << row.text;
        EXPECT_EQ(discovery.sap.address.address, row.sapAddress) << row.text;
        EXPECT_EQ(discovery.sap.address.port, row.sapPort) << row.text;
    }
}

TEST(DiscoveryConfiguration, OtherDefaults) {
    const auto ssdp = readText<DiscoveryConfiguration>(R"({"ssdp":{}})").ssdp;
    EXPECT_FALSE(ssdp.enabled);
    EXPECT_EQ(ssdp.ageTimeoutMs, 30000);
    EXPECT_FALSE(ssdp.advertising.enabled);
    EXPECT_EQ(ssdp.advertising.intervalMs, 20000);

    // Unlike ssdp and sap, a cistech section that is present still gets no default address or
    // port.
    const auto cistech = readText<DiscoveryConfiguration>(R"({"cistech":{}})").cistech;
    EXPECT_EQ(cistech.address.address, "");
    EXPECT_EQ(cistech.address.port, 0);
    EXPECT_EQ(cistech.ageTimeoutMs, 30000);

    // Naming one tls key leaves the other at its own default of true.
    const auto vennoril = readText<DiscoveryConfiguration>(R"({"vennoril":{"tls":{"verifyPeers":false}}})").vennoril;
    EXPECT_FALSE(vennoril.enabled);
    EXPECT_EQ(vennoril.interfaceName, "");
    EXPECT_EQ(vennoril.security.certificate, "");
    EXPECT_FALSE(vennoril.tls.verifyPeers);
    EXPECT_TRUE(vennoril.tls.useOsTrustStore);

    const auto advertising =
        readText<DiscoveryConfiguration>(R"({"sap":{"advertising":{"intervalMs":5000}}})").sap.advertising;
    EXPECT_FALSE(advertising.enabled);
    EXPECT_EQ(advertising.intervalMs, 5000);
    EXPECT_FALSE(advertising.alwaysAdvertise);
    // A negative interval is kept as read; it is neither clamped nor swapped for a default.
    EXPECT_EQ(readText<DiscoveryConfiguration>(R"({"sap":{"advertising":{"intervalMs":-1}}})").sap.advertising.intervalMs,
              -1);
}

// Unlike the addresses, the marker is already set in a constructed record, so it appears even when
// the text has no sap section.
TEST(DiscoveryConfiguration, SapDigestMarkerDefaultsToTheSystemsMarker) {
    EXPECT_EQ(readText<DiscoveryConfiguration>("{}").sap.digestMarker, "{6B1E4F0A-93C2-4D57-A8E1-2F7C5D9B3E40}");
    EXPECT_EQ(readText<DiscoveryConfiguration>(R"({"sap":{"digestMarker":"{X}"}})").sap.digestMarker, "{X}");
    EXPECT_EQ(writtenJson(DiscoveryConfiguration())["sap"]["digestMarker"], "{6B1E4F0A-93C2-4D57-A8E1-2F7C5D9B3E40}");
}

TEST(DiscoveryConfiguration, ConstructedRecordIsWrittenWithoutAddressDefaults) {
    const Json written = writtenJson(DiscoveryConfiguration());
    // All five sections are written even when nothing was set, which is why a reread finds ssdp
    // and sap present and applies their address defaults.
    EXPECT_EQ(keysOf(written), (std::vector<std::string>{"cistech", "sap", "ssdp", "trellisware", "vennoril"}));
    EXPECT_EQ(written["sap"]["address"], parsed(R"({"address":"","port":0})"));
    EXPECT_EQ(written["ssdp"]["address"], parsed(R"({"address":"","port":0})"));
    EXPECT_EQ(written["trellisware"], parsed(R"({"enabled":false,"security":{"certificate":"","key":""}})"));

    // Read back, the empty addresses take the reader's defaults.
    const auto reread = readText<DiscoveryConfiguration>(written.dump().c_str());
    EXPECT_EQ(reread.ssdp.address.address, "255.255.255.255");
    EXPECT_EQ(reread.sap.address.port, 9875);
    // Still 0, since cistech has no address default for the reader to apply.
    EXPECT_EQ(reread.cistech.address.port, 0);
}

// Reading into a used record must give the same result as reading into a new one.
TEST(DiscoveryConfiguration, RereadKeepsNothingItsTextNoLongerHolds) {
    DiscoveryConfiguration discovery = readText<DiscoveryConfiguration>(
        R"({"trellisware":{"enabled":true,"security":{"certificate":"c","key":"k"}},"ssdp":{"enabled":true}})");
    ASSERT_TRUE(discovery.trellisware.enabled);
    ASSERT_TRUE(deserializeRecord(R"({"sap":{}})", discovery));
    EXPECT_FALSE(discovery.trellisware.enabled);
    EXPECT_EQ(discovery.trellisware.security.key, "");
    EXPECT_FALSE(discovery.ssdp.enabled);
    // The first read had filled in 1900. The second text has no ssdp section, so the port goes
    // back to the constructed 0 and not to the reader's default.
    EXPECT_EQ(discovery.ssdp.address.port, 0);
}

TEST(DiscoveryConfiguration, RoundTrip) {
    // Both the SSDP and SAP addresses are spelled out, so the reader has no empty address to
    // replace between the two sides. Some keys are left out on purpose of coverage, such as the
    // trellisware key, so defaults take part in the round trip too.
    expectFaithfulRoundTrip<DiscoveryConfiguration>(
        R"({"vennoril":{"enabled":true,"interfaceName":"eth0","security":{"certificate":"c","key":"k"},)"
        R"("tls":{"caCertificates":["a"]}},"ssdp":{"enabled":true,"interfaceName":"eth1",)"
        R"("address":{"address":"239.255.255.250","port":1900},"searchTerms":["a","b"],"ageTimeoutMs":5,)"
        R"("advertising":{"enabled":true,"intervalMs":1000,"alwaysAdvertise":true}},)"
        R"("sap":{"enabled":true,"interfaceName":"eth2","address":{"address":"224.2.127.254","port":9875},)"
        R"("ageTimeoutMs":6,"advertising":{"enabled":true}},"cistech":{"enabled":true,"interfaceName":"eth3",)"
        R"("address":{"address":"10.0.0.2","port":4000},"ageTimeoutMs":7},)"
        R"("trellisware":{"enabled":true,"security":{"certificate":"t"}}})");
}

} // namespace
} // namespace ConfigurationObjects
