/*
 * Pins how the TLS, certificate and FIPS records read, clear and write their JSON. A record can be
 * read into more than once, so the tests look at what an absent key resets and what it leaves
 * alone. Secrets appear in the ordinary text and are masked in the redacted one.
 */
#include <gtest/gtest.h>

#include "config/fips_crypto_settings.h"
#include "config/json_binding.h"
#include "config/security_certificate.h"
#include "config/tls.h"
#include "record_test_helpers.h"

namespace ConfigurationObjects {
namespace {

TEST(Tls, ReadDefaultsAndAllOrNothingLists) {
    const auto empty = readText<Tls>("{}");
    EXPECT_TRUE(empty.verifyPeers);
    EXPECT_FALSE(empty.allowSelfSignedCertificates);
    EXPECT_TRUE(empty.useOsTrustStore);
    EXPECT_TRUE(empty.caCertificates.empty());

    // One ill-typed element drops its whole list: ["x",5] reads as empty, not as ["x"]. The
    // neighbouring list is unaffected, and 0 is no boolean, so verifyPeers stays true.
    const auto mixed = readText<Tls>(R"({"caCertificates":["x",5],"crlSerials":["01"],"verifyPeers":0})");
    EXPECT_TRUE(mixed.caCertificates.empty());
    EXPECT_EQ(mixed.crlSerials, std::vector<std::string>{"01"});
    EXPECT_TRUE(mixed.verifyPeers);
}

TEST(Tls, ClearKeepsRestrictionKindsButANewListResetsThem) {
    Tls tls;
    tls.subjectRestrictions.type = static_cast<StringRestrictionList::Type>(2);
    tls.subjectRestrictions.elements = {"a"};
    // Without the key the elements are cleared but the type set before, 2, survives.
    ASSERT_TRUE(deserializeRecord("{}", tls));
    EXPECT_EQ(tls.subjectRestrictions.type, 2);
    EXPECT_TRUE(tls.subjectRestrictions.elements.empty());

    // Once the key is present, even as an empty object, the restriction is read anew and its type
    // falls back to 0.
    ASSERT_TRUE(deserializeRecord(R"({"subjectRestrictions":{}})", tls));
    EXPECT_EQ(tls.subjectRestrictions.type, 0);

    // Both restrictions carry different numbers and elements, so swapping subject and issuer would
    // show.
    const std::string text = expectStableRoundTrip<Tls>(
        R"({"verifyPeers":false,"allowSelfSignedCertificates":true,"caCertificates":["c1","c2"],)"
        R"("subjectRestrictions":{"type":1,"elementsType":2,"elements":["s"]},)"
        R"("issuerRestrictions":{"type":3,"elementsType":4,"elements":["i"]},"crlSerials":["0A"],)"
        R"("useOsTrustStore":false})");
    EXPECT_NE(text.find(R"("issuerRestrictions":{"elements":["i"],"elementsType":4,"type":3})"), std::string::npos);
}

TEST(SecurityCertificate, KeyIsRedactedInDumpsOnly) {
    const auto read = readText<SecurityCertificate>(R"({"certificate":"x"})");
    EXPECT_EQ(read.key, "");
    const auto full = readText<SecurityCertificate>(R"({"certificate":"c","key":"secret"})");
    EXPECT_EQ(serializeRecord(full), R"({"certificate":"c","key":"secret"})");
    EXPECT_EQ(serializeRedacted(full), R"({"certificate":"c","key":"***"})");
    // An empty key is not masked, so a dump still tells a missing key from a present one.
    EXPECT_EQ(serializeRedacted(read), R"({"certificate":"x","key":""})");
}

TEST(FipsCryptoSettings, ReadFillExampleAndRoundTrip) {
    const auto read = readText<FipsCryptoSettings>(R"({"enabled":true})");
    EXPECT_EQ(serializeRecord(read), R"({"ciphers":"","curves":"","debug":false,"enabled":true,"path":""})");
    FipsCryptoSettings fips = read;
    fips.fillExample();
    EXPECT_FALSE(fips.enabled);
    EXPECT_FALSE(fips.isExample());
    expectStableRoundTrip<FipsCryptoSettings>(
        R"({"enabled":true,"path":"/p","debug":true,"curves":"P-256","ciphers":"TLS_AES_256_GCM_SHA384"})");
}

} // namespace
} // namespace ConfigurationObjects
