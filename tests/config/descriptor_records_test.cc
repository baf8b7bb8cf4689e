/*
 * Checks how the configuration records turn JSON text into members and back. Text that does not
 * parse returns false and leaves the record alone, while text that parses replaces the record's
 * contents, so members it does not name go back to their defaults. The writing side is mostly
 * pinned as exact strings with keys in alphabetical order, so a renamed, added or dropped member
 * shows up as a changed string. filledIdentity() supplies a record whose members are all
 * non-empty, which lets a test tell a reset from a member that was never touched.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/cert_store.h"
#include "config/cert_store_descriptor.h"
#include "config/certificate_descriptor.h"
#include "config/identity.h"
#include "config/json_binding.h"
#include "config/list_of_network_interface_device.h"
#include "config/riff_descriptor.h"
#include "config/secure_signature.h"

namespace ConfigurationObjects {
namespace {

Identity filledIdentity() {
    Identity identity;
    identity.nodeId = "n";
    identity.userId = "u";
    identity.displayName = "d";
    identity.avatar = "a";
    return identity;
}

// A number and a null read as an empty string; they neither fail the read nor get converted, so
// nodeId 5 gives "" and not "5". The missing avatar loses its old "a" as well.
TEST(Identity, KeepsOnlyTextKeys) {
    Identity identity = filledIdentity();
    ASSERT_TRUE(identity.deserialize(R"({"nodeId":5,"userId":"u","displayName":null})"));
    EXPECT_EQ(identity.nodeId, "");
    EXPECT_EQ(identity.userId, "u");
    EXPECT_EQ(identity.displayName, "");
    EXPECT_EQ(identity.avatar, "");

    // Filled again because the read above has already emptied three of the four members.
    identity = filledIdentity();
    ASSERT_TRUE(identity.deserialize("{}"));
    EXPECT_EQ(identity.serialize(), R"({"avatar":"","displayName":"","nodeId":"","userId":""})");
}

TEST(RecordText, BadTextLeavesTheRecordAsItWas) {
    // The cast gives all elements of the braced list one type; a bare nullptr would stop the
    // deduction. Trailing characters, a comment and a trailing comma are refused, so only strict
    // JSON gets through.
    for (const char *text : {static_cast<const char *>(nullptr), "", "{", "{} x", "/* c */ {}", "[1,]"}) {
        Identity identity = filledIdentity();
        EXPECT_FALSE(identity.deserialize(text)) << (text ? text : "null");
        EXPECT_EQ(identity.serialize(), filledIdentity().serialize());
        SecureSignature signature;
        signature.signature = "s";
        EXPECT_FALSE(signature.deserialize(text));
        EXPECT_EQ(signature.signature, "s");
    }
}

// Well-formed JSON that is not an object still counts as a successful read and resets the record,
// whereas "[1,]" above fails on syntax and changes nothing.
TEST(RecordText, AnArrayReadsAsDefaults) {
    Identity identity = filledIdentity();
    ASSERT_TRUE(identity.deserialize("[]"));
    EXPECT_EQ(identity.serialize(), Identity().serialize());
}

TEST(RecordText, IndentLaysOutTheSameMembers) {
    SecureSignature signature;
    signature.certificate = "c";
    signature.signature = "s";
    EXPECT_EQ(signature.serialize(-1), R"({"certificate":"c","signature":"s"})");
    EXPECT_EQ(signature.serialize(2), "{\n  \"certificate\": \"c\",\n  \"signature\": \"s\"\n}");
}

// \xc3 opens a two-byte sequence that never finishes, and \xff cannot occur in UTF-8. One such
// string, even inside a list element, costs the whole text, and the resulting "{}" reads back as a
// record of defaults rather than as an error.
TEST(RecordText, InvalidUtf8SerialisesAsEmptyObject) {
    Identity identity;
    identity.userId = "bad\xc3";
    EXPECT_EQ(identity.serialize(), "{}");
    CertificateDescriptor descriptor;
    descriptor.subjectElements.resize(1);
    descriptor.subjectElements[0].value = "\xff";
    EXPECT_EQ(descriptor.serialize(), "{}");
}

TEST(RecordText, RoundTripsKeepEveryField) {
    const Identity identity = filledIdentity();
    Identity identityCopy;
    // The temporary string lives until the full expression ends, so the c_str() pointer stays
    // valid during the read.
    ASSERT_TRUE(identityCopy.deserialize(identity.serialize().c_str()));
    EXPECT_EQ(identityCopy.serialize(), identity.serialize());

    SecureSignature signature;
    // JSON allows no raw line break inside a string, so it must be escaped on writing and come
    // back as the same byte.
    signature.certificate = "-----BEGIN CERTIFICATE-----\nÆØÅ\n";
    signature.signature = "ABCDEF";
    const std::string text = signature.serialize();
    EXPECT_NE(text.find("ÆØÅ"), std::string::npos) << "non-ASCII is written as UTF-8, not escaped";
    SecureSignature signatureCopy;
    ASSERT_TRUE(signatureCopy.deserialize(text.c_str()));
    EXPECT_EQ(signatureCopy.certificate, signature.certificate);
    EXPECT_EQ(signatureCopy.signature, signature.signature);
}

TEST(NetworkInterfaceDevice, DefaultsAndExample) {
    ListOfNetworkInterfaceDevice list;
    EXPECT_EQ(list.serialize(), R"({"list":[]})");
    list.list.resize(1);
    EXPECT_EQ(list.serialize(),
              R"({"list":[{"address":"","available":false,"description":"","family":-1,"friendlyName":"",)"
              R"("hardwareAddress":"","isLoopback":false,"name":"","supportsMulticast":false}]})");
    NetworkInterfaceDevice example;
    example.fillExample();
    // isExample() is false even after fillExample(), so it cannot be used to detect a sample.
    EXPECT_FALSE(example.isExample());
    EXPECT_EQ(example.family, 1);
    EXPECT_EQ(example.hardwareAddress, "DE:AD:BE:EF:01:02:03");
    EXPECT_TRUE(example.isLoopback);
    example.clear();
    EXPECT_EQ(example.family, -1);
    EXPECT_EQ(example.name, "");
}

// An empty certificatePem is left out altogether, while id and tags are written even when empty.
TEST(CertStoreCertificateElement, PemOnlyWhenPresent) {
    CertStoreCertificateElement element;
    EXPECT_EQ(serializeRecord(element), R"({"hasPrivateKey":false,"id":"","tags":""})");
    element.certificatePem = "x";
    EXPECT_EQ(serializeRecord(element), R"({"certificatePem":"x","hasPrivateKey":false,"id":"","tags":""})");
}

TEST(CertStoreDescriptor, WritesElementsAndPairs) {
    CertStoreDescriptor descriptor;
    descriptor.id = "i";
    descriptor.version = 1;
    descriptor.certificates.resize(1);
    descriptor.certificates[0].id = "c";
    descriptor.kvp.resize(1);
    descriptor.kvp[0].key = "k";
    descriptor.kvp[0].value = "v";
    EXPECT_EQ(descriptor.serialize(),
              R"({"certificates":[{"hasPrivateKey":false,"id":"c","tags":""}],"fileName":"","flags":0,"id":"i",)"
              R"("kvp":[{"key":"k","value":"v"}],"version":1})");
}

// Here an empty certificatePem is written, unlike in CertStoreCertificateElement.
TEST(RiffDescriptor, DefaultText) {
    EXPECT_EQ(RiffDescriptor().serialize(),
              R"({"certDescriptor":{"certificatePem":"","fingerprint":"","issuer":"","issuerElements":[],)"
              R"("notAfter":"","notBefore":"","publicKeyPem":"","selfSigned":false,"serial":"","subject":"",)"
              R"("subjectElements":[],"version":0},"certPem":"","channels":0,"file":"","meta":"",)"
              R"("sampleCount":0,"signature":"","verified":false})");
}

TEST(CertificateDescriptor, ClearAndMove) {
    CertificateDescriptor descriptor;
    descriptor.subject = "/CN=x";
    descriptor.selfSigned = true;
    descriptor.version = 3;
    descriptor.subjectElements.resize(2);
    // Only the destination is looked at from here on; descriptor is moved-from.
    CertificateDescriptor moved(std::move(descriptor));
    EXPECT_EQ(moved.subject, "/CN=x");
    EXPECT_EQ(moved.subjectElements.size(), 2u);
    moved.clear();
    EXPECT_EQ(moved.serialize(), CertificateDescriptor().serialize());
}

TEST(CertStoreContents, ListsChangeWholeOrNotAtAll) {
    CertStore contents;
    ASSERT_TRUE(contents.deserialize(
        R"({"id":"s","certificates":[{"id":"a","certificatePem":"p","tags":"t"},{"id":"b","certificatePem":"q"}],)"
        R"("kvp":[{"key":"k","value":"v"}]})"));
    ASSERT_EQ(contents.certificates.size(), 2u);
    EXPECT_EQ(contents.certificates[0].tags, "t");
    // Missing tags or privateKeyPem read as empty without spoiling the element; a missing
    // certificatePem does spoil it, as the second read shows.
    EXPECT_EQ(contents.certificates[1].privateKeyPem, "");
    const std::string written = contents.serialize();
    EXPECT_EQ(written,
              R"({"certificates":[{"certificatePem":"p","id":"a","privateKeyPem":"","tags":"t"},)"
              R"({"certificatePem":"q","id":"b","privateKeyPem":"","tags":""}],"id":"s",)"
              R"("kvp":[{"key":"k","value":"v"}]})");

    // One bad element empties its list; the rest of the text still reads.
    ASSERT_TRUE(contents.deserialize(
        R"({"id":"t","certificates":[{"id":"a","certificatePem":"p"},{"id":"b"}],"kvp":{"key":"k"}})"));
    EXPECT_EQ(contents.id, "t");
    // Element b has no certificatePem, so the complete element a goes with it, and the two
    // certificates of the first read do not survive either.
    EXPECT_TRUE(contents.certificates.empty());
    // An object where a list is expected gives an empty list, dropping the earlier pair, and does
    // not fail the read.
    EXPECT_TRUE(contents.kvp.empty());
    EXPECT_FALSE(contents.deserialize("{"));
    EXPECT_EQ(contents.id, "t");
}

}  // namespace
}  // namespace ConfigurationObjects
