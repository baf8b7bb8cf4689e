/*
 * Covers the way from a certificate or key reference to a usable signature. A reference may be PEM
 * text, a file or a certificate store id, and the store ids are answered by lookups that the
 * fixture installs for the whole process and backs with two maps. The tests first resolve
 * references, then load them into OpenSSL objects, and last sign with the key and verify with the
 * certificate. Failures are checked as closely as successes: the error text, and outputs that must
 * come back empty.
 */
#include "shared/crypto_keys.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <map>
#include <string>

#include "foundation/utils_text.h"
#include "shared/crypto_setup.h"
#include "shared/signer.h"
#include "shared/verifier.h"
#include "support/test_certificates.h"

namespace {

// Gives PEM the line ends of a file saved with CRLF, to show that they are turned back into plain
// newlines.
std::string withCrlf(const std::string &text) { return Utils::replaceAll(text, "\n", "\r\n"); }

class CryptoKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lookups hold a pointer to this fixture and read the maps at the time of the call, so
        // a test can add entries after set-up.
        Crypto::setPemLookups(
            [this](const std::string &id, std::string &out) {
                auto it = certificates.find(id);
                // Returning false reports an unknown id. The resolver then turns the reference
                // into empty text, as the unknown-id case below expects.
                if (it == certificates.end()) return false;
                out = it->second;
                return true;
            },
            [this](const std::string &id, std::string &out) {
                auto it = keys.find(id);
                if (it == keys.end()) return false;
                out = it->second;
                return true;
            });
    }
    // Must run before the fixture goes away, as the installed lambdas point into it and would
    // otherwise be left dangling.
    void TearDown() override { Crypto::setPemLookups(nullptr, nullptr); }

    TestCertificate signer = TestCertificate::selfSigned();
    ScopedTempDir dir;
    std::map<std::string, std::string> certificates;
    std::map<std::string, std::string> keys;
};

TEST_F(CryptoKeysTest, ReferencesResolveToTheSamePem) {
    const std::string path = dir.file("cert.pem");
    ASSERT_TRUE(writeTextFile(path, withCrlf(signer.certificatePem())));
    certificates["mine"] = signer.certificatePem();

    // Both file spellings, the store id and inline text must end as the same bytes. The file and
    // the inline text start with CRLF, so equality also proves the line ends were normalised.
    for (const std::string &text : {"@file://" + path, "@" + path, std::string("@certstore://mine"),
                                    withCrlf(signer.certificatePem())}) {
        std::string resolved = text;
        Crypto::resolveCertificateReference(resolved);
        EXPECT_EQ(resolved, signer.certificatePem()) << text;
    }
}

TEST_F(CryptoKeysTest, UnresolvableReferencesBecomeEmptyOrStay) {
    struct Case {
        std::string text;
        std::string resolved;
    };
    // A recognised reference that finds nothing becomes empty, so the "@..." text is never
    // mistaken for PEM. An unsupported scheme and ordinary text are left as they were.
    const Case cases[] = {
        {"@certstore://unknown", ""},
        {"@" + dir.file("missing.pem"), ""},
        {"@https://x", "@https://x"},
        {"plain text", "plain text"},
    };
    for (const Case &c : cases) {
        std::string text = c.text;
        Crypto::resolveCertificateReference(text);
        EXPECT_EQ(text, c.resolved) << c.text;
    }
}

TEST_F(CryptoKeysTest, LoadingReportsTheFailingStep) {
    keys["k"] = signer.privateKeyPem();
    struct Case {
        const char *certificate;
        const char *key;
        bool wantKey;
        const char *error;
    };
    const std::string pem = signer.certificatePem();
    const Case cases[] = {
        {"@https://x", nullptr, false, "PEM_read_bio_X509() failed"},
        {"@certstore://unknown", nullptr, false, "PEM_read_bio_X509() failed"},
        {pem.c_str(), "not a key", true, "PEM_read_bio_PrivateKey() failed"},
        {pem.c_str(), "@certstore://nokey", true, "PEM_read_bio_PrivateKey() failed"},
        {"@/nonexistent/identity.pem", nullptr, false, "PEM_read_bio_X509() failed for '/nonexistent/identity.pem'"},
        {"@file:///nonexistent/identity.pem", nullptr, false,
         "PEM_read_bio_X509() failed for '/nonexistent/identity.pem'"},
        {pem.c_str(), "@/nonexistent/identity.key", true,
         "PEM_read_bio_PrivateKey() failed for '/nonexistent/identity.key'"},
        {"", nullptr, false, ""},
    };
    for (const Case &c : cases) {
        // The value 1 is a marker that is neither null nor a real object. It shows that a failed
        // load overwrites the outputs with null, so a caller may free them without checking which
        // step failed.
        X509 *certificate = reinterpret_cast<X509 *>(1);
        EVP_PKEY *key = reinterpret_cast<EVP_PKEY *>(1);
        std::string error;
        // Passing null for an output says it isn't wanted. The key reference is given as null in
        // the rows that don't ask for a key.
        EXPECT_FALSE(Crypto::loadCertificateAndKey(c.certificate, c.key, &certificate, nullptr,
                                                   c.wantKey ? &key : nullptr, error));
        EXPECT_EQ(error, c.error) << c.certificate;
        EXPECT_EQ(certificate, nullptr);
        if (c.wantKey) {
            EXPECT_EQ(key, nullptr);
        }
    }

    X509 *certificate = nullptr;
    EVP_PKEY *publicKey = nullptr;
    EVP_PKEY *privateKey = nullptr;
    std::string error;
    // One call mixes the two kinds of source: inline CRLF text for the certificate and a store id
    // for the key.
    ASSERT_TRUE(Crypto::loadCertificateAndKey(withCrlf(pem).c_str(), "@certstore://k", &certificate, &publicKey,
                                              &privateKey, error));
    // X509_cmp answers 0 for equal certificates, whereas EVP_PKEY_eq answers 1 for a match. The
    // second check ties the public key from the certificate to the separately loaded private key.
    EXPECT_EQ(X509_cmp(certificate, signer.certificate()), 0);
    EXPECT_EQ(EVP_PKEY_eq(publicKey, privateKey), 1);
    // A successful load hands over three objects, and the caller releases each of them.
    Crypto::freeX509(certificate);
    Crypto::freeKey(publicKey);
    Crypto::freeKey(privateKey);
}

TEST_F(CryptoKeysTest, SignerAndVerifierAgree) {
    const std::string data = "a message worth signing";
    Crypto::Signer s;
    ASSERT_TRUE(s.init(signer.certificatePem().c_str(), signer.privateKeyPem().c_str()));
    // Signing in two pieces, 10 bytes and the rest, must match the verifier's single update below.
    ASSERT_TRUE(s.update(data.data(), 10));
    ASSERT_TRUE(s.update(data.data() + 10, data.size() - 10));
    ASSERT_TRUE(s.finish());
    EXPECT_EQ(s.getCertificatePem(), signer.certificatePem());
    // Two hex digits stand for each signature byte.
    EXPECT_EQ(s.getSignatureHex().size(), 2 * s.signatureLength());

    Crypto::Verifier v;
    ASSERT_TRUE(v.init(signer.certificatePem().c_str()));
    ASSERT_TRUE(v.update(data.data(), data.size()));
    EXPECT_TRUE(v.finish(s.signatureBytes(), s.signatureLength()));

    // Another message, or another certificate, does not verify.
    Crypto::Verifier other;
    ASSERT_TRUE(other.init(signer.certificatePem().c_str()));
    // Same length as the signed message, with just the last letter in another case, so the content
    // alone makes it fail.
    ASSERT_TRUE(other.update("a message worth signinG", data.size()));
    EXPECT_FALSE(other.finish(s.signatureBytes(), s.signatureLength()));

    // A well-formed certificate with its own key: init and update succeed, and the mismatch shows
    // up at finish.
    TestCertificate stranger = TestCertificate::selfSigned();
    Crypto::Verifier wrongKey;
    ASSERT_TRUE(wrongKey.init(stranger.certificatePem().c_str()));
    ASSERT_TRUE(wrongKey.update(data.data(), data.size()));
    EXPECT_FALSE(wrongKey.finish(s.signatureBytes(), s.signatureLength()));
}

TEST_F(CryptoKeysTest, UninitialisedOrUnloadableObjectsAnswerFalse) {
    Crypto::Verifier never;
    EXPECT_FALSE(never.update("x", 1));
    EXPECT_FALSE(never.finish(reinterpret_cast<const unsigned char *>("x"), 1));

    Crypto::Signer noKey;
    // The certificate is good, so the missing key alone makes init fail. The calls after it must
    // then refuse instead of using a half-prepared object.
    EXPECT_FALSE(noKey.init(signer.certificatePem().c_str(), nullptr));
    EXPECT_FALSE(noKey.update("x", 1));
    EXPECT_FALSE(noKey.finish());
}

TEST_F(CryptoKeysTest, OneShotSigningVerifies) {
    const std::string data = "one shot";
    std::unique_ptr<unsigned char[]> signature;
    size_t length = 0;
    std::string error;
    ASSERT_TRUE(Crypto::signUsingCertificatePem(data.data(), data.size(), signer.certificatePem().c_str(),
                                                signer.privateKeyPem().c_str(), signature, length, error));
    ASSERT_NE(signature, nullptr);
    Crypto::Verifier v;
    ASSERT_TRUE(v.init(signer.certificatePem().c_str()));
    ASSERT_TRUE(v.update(data.data(), data.size()));
    // The one-shot call and the streaming verifier must agree on digest and signature format, or
    // this would fail.
    EXPECT_TRUE(v.finish(signature.get(), length));
}

TEST_F(CryptoKeysTest, OneShotSigningWithoutKeyLeavesNoOutput) {
    // Both outputs start out filled, so the checks below show that a failed call clears them and
    // leaves no stale signature behind.
    std::unique_ptr<unsigned char[]> signature(new unsigned char[4]);
    size_t length = 4;
    std::string error;
    EXPECT_FALSE(Crypto::signUsingCertificate("x", 1, signer.certificate(), nullptr, signature, length, error));
    EXPECT_EQ(error, "signUsingCertificate(): cert or privateKey is nullptr");
    EXPECT_EQ(signature, nullptr);
    EXPECT_EQ(length, 0u);
}

}  // namespace
