/*
 * Checks how certificates are read from PEM and PKCS#12, described, judged by time and installed
 * in a TLS context. Results are compared with a three-step chain the fixture makes anew for each
 * test: root signs intermediate, which signs leaf. The PKCS#12 loader hands out raw pointers that
 * the caller frees, and the tests follow that rule. The last test stands outside the fixture and
 * checks the helper that makes the certificates.
 */
#include "shared/crypto_certificates.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "config/certificate_descriptor.h"
#include "foundation/utils_text.h"
#include "shared/byte_array.h"
#include "shared/crypto_keys.h"
#include "support/test_certificates.h"

namespace {

// A null list counts as 0, so this can't tell null from empty; where the difference matters, the
// tests compare with nullptr directly.
size_t count(const Crypto::CertificateListPtr &list) { return list == nullptr ? 0 : list->size(); }

// The order of the members matters, since each certificate is signed by the one above it. The
// root's serial 0x1234 and its three name parts reappear in the expected description texts.
class Certificates : public ::testing::Test {
protected:
    TestCertificate root = TestCertificate::selfSigned({{{"C", "NO"}, {"O", "Tavrix"}, {"CN", "Root"}},
                                                        -3600, 86400, true, 0x1234});
    TestCertificate intermediate =
        TestCertificate::signedBy(root, {{{"CN", "Intermediate"}}, -3600, 86400, true, 2});
    TestCertificate leaf = TestCertificate::signedBy(intermediate, {{{"CN", "Leaf"}}, -3600, 86400, false, 3});
};

TEST_F(Certificates, ListsNeedAtLeastOneCharacterBetweenBlocks) {
    const std::string a = root.certificatePem();        // ends with "\n"
    const std::string b = intermediate.certificatePem();
    const std::string bare = a.substr(0, a.size() - 1);  // without the line break
    EXPECT_EQ(count(Crypto::loadCertificatesFromPem((a + b).c_str())), 2u);
    // Without the line break the END marker of one block runs straight into the BEGIN marker of
    // the next, and one certificate is found instead of two. A single block needs no line break
    // after it.
    EXPECT_EQ(count(Crypto::loadCertificatesFromPem((bare + b).c_str())), 1u);
    EXPECT_EQ(count(Crypto::loadCertificatesFromPem(bare.c_str())), 1u);
    // Text without a certificate gives null, not an empty list, so callers must test the pointer
    // before they use it.
    EXPECT_EQ(Crypto::loadCertificatesFromPem("no markers here"), nullptr);
    EXPECT_EQ(Crypto::loadCertificatesFromPem(""), nullptr);
    EXPECT_EQ(Crypto::loadCertificatesFromPem(nullptr), nullptr);
}

TEST_F(Certificates, DamagedBlocksAreSkipped) {
    std::string damaged = intermediate.certificatePem();
    // The first line of a PEM block takes 28 characters with its line break, so positions 80 and
    // 100 to 139 lie in the encoded data. The markers stay whole: the block is still found, but it
    // can't be decoded. Its neighbours must come out in their order.
    damaged[80] = damaged[80] == 'A' ? 'B' : 'A';
    damaged.erase(100, 40);
    const std::string text = root.certificatePem() + damaged + leaf.certificatePem();
    Crypto::CertificateListPtr list = Crypto::loadCertificatesFromPem(text.c_str());
    ASSERT_EQ(count(list), 2u);
    EXPECT_EQ(X509_cmp((*list)[0], root.certificate()), 0);
    EXPECT_EQ(X509_cmp((*list)[1], leaf.certificate()), 0);
}

TEST_F(Certificates, DescriptionHasEightLines) {
    const std::string text = Crypto::describeCertificate(root.certificate());
    const std::vector<std::string> lines = Utils::split(text, "\n");
    ASSERT_EQ(lines.size(), 8u);
    // No line break follows the last line; callers that print the text add their own.
    EXPECT_NE(text.back(), '\n');
    const char *labels[] = {"subject..........: [", "issuer...........: [", "selfSigned.......: [",
                            "version..........: [", "notBefore........: [", "notAfter.........: [",
                            "serial...........: [", "fingerprint......: ["};
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(lines[i].rfind(labels[i], 0), 0u) << lines[i];
        EXPECT_EQ(lines[i].back(), ']');
    }
    EXPECT_EQ(lines[0], "subject..........: [/C=NO/O=Tavrix/CN=Root]");
    EXPECT_EQ(lines[2], "selfSigned.......: [1]");
    EXPECT_EQ(lines[3], "version..........: [3]");
    // The bytes of the serial number are written in hexadecimal and joined by colons, so 0x1234
    // gives "12:34".
    EXPECT_EQ(lines[6], "serial...........: [12:34]");
    // The label takes 20 characters, 20 pairs of digits with 19 colons take 59, and the closing
    // bracket takes 1: 80 in total.
    EXPECT_EQ(lines[7].size(), 20u + 59u + 1u);  // 20 pairs joined by ":"
    EXPECT_EQ(Crypto::describeCertificate(nullptr), "null certificate");
    EXPECT_EQ(Crypto::describeCertificatePem(root.certificatePem().c_str()), text);
    // A text that can't be read yields the failure message in place of a description; there is no
    // separate error result.
    EXPECT_EQ(Crypto::describeCertificatePem("@https://x"), "PEM_read_bio_X509() failed");
}

TEST_F(Certificates, DescriptorOfALeaf) {
    ConfigurationObjects::CertificateDescriptor descriptor;
    ASSERT_TRUE(Crypto::getCertificateDescriptor(leaf.certificate(), descriptor));
    EXPECT_FALSE(descriptor.selfSigned);
    EXPECT_EQ(descriptor.subject, "/CN=Leaf");
    EXPECT_EQ(descriptor.issuer, "/CN=Intermediate");
    ASSERT_EQ(descriptor.issuerElements.size(), 1u);
    EXPECT_EQ(descriptor.issuerElements[0].name, "CN");
    EXPECT_EQ(descriptor.issuerElements[0].value, "Intermediate");
    EXPECT_EQ(descriptor.certificatePem, leaf.certificatePem());
    EXPECT_EQ(descriptor.publicKeyPem.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    EXPECT_FALSE(Crypto::getCertificateDescriptor(nullptr, descriptor));
}

TEST_F(Certificates, ElementValuesStayWhole) {
    // The values contain "/" and "=", the very characters that separate parts in the one-line
    // form. Splitting that line would cut "a/b=c" in two, so the elements have to be taken from
    // the certificate's name itself. The third value checks that text beyond ASCII survives.
    TestCertificate odd = TestCertificate::selfSigned(
        {{{"O", "a/b=c"}, {"OU", "x=y"}, {"CN", "Zoë"}}, -3600, 86400, false, 1});
    ConfigurationObjects::CertificateDescriptor descriptor;
    ASSERT_TRUE(Crypto::getCertificateDescriptor(odd.certificate(), descriptor));
    ASSERT_EQ(descriptor.subjectElements.size(), 3u);
    EXPECT_EQ(descriptor.subjectElements[0].name, "O");
    EXPECT_EQ(descriptor.subjectElements[0].value, "a/b=c");
    EXPECT_EQ(descriptor.subjectElements[1].value, "x=y");
    EXPECT_EQ(descriptor.subjectElements[2].value, "Zoë");
}

TEST_F(Certificates, TimeValidity) {
    // Times are seconds from now. The third row starts in the future and ends in the past, so both
    // complaints apply; "not yet valid" must win, which means the start is checked first.
    const struct {
        int64_t notBefore;
        int64_t notAfter;
        int32_t validity;
    } cases[] = {
        {-3600, 3600, Crypto::kCertificateValid},
        {3600, 7200, Crypto::kCertificateNotYetValid},
        {3600, -7200, Crypto::kCertificateNotYetValid},
        {-7200, -3600, Crypto::kCertificateExpired},
    };
    for (const auto &c : cases) {
        TestCertificate certificate = TestCertificate::selfSigned({{{"CN", "t"}}, c.notBefore, c.notAfter, false, 1});
        EXPECT_EQ(Crypto::checkCertificateTimeValidity(certificate.certificate()), c.validity)
            << c.notBefore << " " << c.notAfter;
    }
    // No certificate at all counts as expired, so a caller that passes null does not get "valid".
    EXPECT_EQ(Crypto::checkCertificateTimeValidity(nullptr), Crypto::kCertificateExpired);
}

TEST_F(Certificates, Pkcs12WithKey) {
    const std::vector<uint8_t> blob = makePkcs12("secret", &leaf, {&intermediate});
    const ByteArray bytes(blob.data(), blob.size());
    X509 *certificate = nullptr;
    EVP_PKEY *key = nullptr;
    std::string error;
    ASSERT_TRUE(Crypto::loadPkcs12(bytes, "secret", &certificate, &key, error));
    EXPECT_EQ(X509_cmp(certificate, leaf.certificate()), 0);
    EXPECT_EQ(EVP_PKEY_eq(key, leaf.key()), 1);
    EXPECT_EQ(Crypto::certificateToPem(certificate), leaf.certificatePem());
    EXPECT_EQ(Crypto::privateKeyToPem(key), leaf.privateKeyPem());
    // The certificate and the key belong to the caller after a successful load. The variables
    // still hold the old addresses afterwards, so the null checks below prove that a failed load
    // resets them.
    Crypto::freeX509(certificate);
    Crypto::freeKey(key);

    EXPECT_FALSE(Crypto::loadPkcs12(bytes, "wrong", &certificate, &key, error));
    EXPECT_EQ(error, "PKCS12_parse() failed");
    EXPECT_EQ(certificate, nullptr);
    EXPECT_EQ(key, nullptr);

    // Bytes that are no PKCS#12 container fail one step earlier than a wrong password does, and
    // the error text tells the two apart.
    const ByteArray junk("junk", 4);
    EXPECT_FALSE(Crypto::loadPkcs12(junk, "secret", &certificate, &key, error));
    EXPECT_EQ(error, "d2i_PKCS12_bio() failed");
}

TEST_F(Certificates, Pkcs12WithOnlyAuthoritiesGivesTheLast) {
    // The container has neither a certificate of its own nor a key. The loader then falls back to
    // the last authority, here the intermediate, and reports success with a null key, so callers
    // can't take a key for granted.
    const std::vector<uint8_t> blob = makePkcs12("pw", nullptr, {&root, &intermediate});
    const ByteArray bytes(blob.data(), blob.size());
    X509 *certificate = nullptr;
    EVP_PKEY *key = nullptr;
    std::string error;
    ASSERT_TRUE(Crypto::loadPkcs12(bytes, "pw", &certificate, &key, error));
    EXPECT_EQ(X509_cmp(certificate, intermediate.certificate()), 0);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(Crypto::privateKeyToPem(key), "");
    Crypto::freeX509(certificate);
}

TEST_F(Certificates, TlsCredentialsInstallTheChainInOrder) {
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(context, nullptr);
    // The first block becomes the context's own certificate and the rest its extra chain in the
    // order given, so the leaf has to come first.
    const std::string chain = leaf.certificatePem() + intermediate.certificatePem() + root.certificatePem();
    std::string error;
    ASSERT_TRUE(Crypto::useCertificateAndKey(context, chain.c_str(), leaf.privateKeyPem().c_str(), error)) << error;
    // The stack still belongs to the context and goes away with it; it must not be freed here.
    STACK_OF(X509) *extra = nullptr;
    SSL_CTX_get_extra_chain_certs(context, &extra);
    ASSERT_EQ(sk_X509_num(extra), 2);
    EXPECT_EQ(X509_cmp(sk_X509_value(extra, 0), intermediate.certificate()), 0);
    EXPECT_EQ(X509_cmp(sk_X509_value(extra, 1), root.certificate()), 0);
    EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(context), leaf.certificate()), 0);
    SSL_CTX_free(context);

    // A new context keeps the credentials installed above from influencing the mismatch case.
    context = SSL_CTX_new(TLS_client_method());
    EXPECT_FALSE(Crypto::useCertificateAndKey(context, leaf.certificatePem().c_str(),
                                              root.privateKeyPem().c_str(), error));
    // The library itself refuses a key that does not match the certificate.
    EXPECT_EQ(error, "SSL_CTX_use_PrivateKey() failed");
    SSL_CTX_free(context);
}

}  // namespace

// The test certificates used for TLS peers carry the names a client checks.
TEST(TestCertificates, SubjectAltNamesAreTheOnesAsked) {
    // Host names and IP addresses are separate kinds of entry in a certificate and have separate
    // checks, so both are asked. The checks return 1 for a match and 0 for none, with negative
    // values for errors; comparing with exactly 0 keeps an error from passing as a mismatch.
    CertificateOptions options;
    options.dnsNames = {"relay.test"};
    options.ipAddresses = {"127.0.0.1", "::1"};
    const TestCertificate made = TestCertificate::selfSigned(options);
    EXPECT_EQ(X509_check_host(made.certificate(), "relay.test", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(made.certificate(), "other.test", 0, 0, nullptr), 0);
    EXPECT_EQ(X509_check_ip_asc(made.certificate(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(made.certificate(), "::1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(made.certificate(), "127.0.0.2", 0), 0);
}
