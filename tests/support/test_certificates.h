#pragma once

// EC P-256 certificates and keys made while the tests run, so that no key
// material is ever committed. Tests only.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

struct CertificateOptions {
    // Name entries in order: short name, value.
    std::vector<std::pair<std::string, std::string>> subject{{"CN", "tavrix test"}};
    // Validity relative to now, in seconds.
    int64_t notBeforeOffsetSecs = -3600;
    int64_t notAfterOffsetSecs = 30 * 86400;
    // A CA (basicConstraints CA:TRUE, keyCertSign) or a leaf.
    bool isCa = false;
    uint64_t serial = 1;
    // subjectAltName entries; none when both are empty.
    std::vector<std::string> dnsNames{};
    std::vector<std::string> ipAddresses{};
};

class TestCertificate {
public:
    static TestCertificate selfSigned(const CertificateOptions &options = {});
    // Issued by `issuer` and signed with its key.
    static TestCertificate signedBy(const TestCertificate &issuer, const CertificateOptions &options = {});
    // Self-signed for the key of `holder` (a certificate issued anew for a
    // key kept): its private key text is the holder's.
    static TestCertificate selfSignedWithKeyOf(const TestCertificate &holder, const CertificateOptions &options = {});

    TestCertificate(TestCertificate &&other) noexcept;
    TestCertificate &operator=(TestCertificate &&other) noexcept;
    TestCertificate(const TestCertificate &) = delete;
    TestCertificate &operator=(const TestCertificate &) = delete;
    ~TestCertificate();

    // Owned by this object.
    X509 *certificate() const { return certificate_; }
    EVP_PKEY *key() const { return key_; }
    const std::string &certificatePem() const { return certificatePem_; }
    // Unencrypted PKCS#8 PEM.
    const std::string &privateKeyPem() const { return privateKeyPem_; }

private:
    TestCertificate() = default;
    // A new P-256 key unless `key` is given.
    static TestCertificate make(const CertificateOptions &options, const TestCertificate *issuer,
                                EVP_PKEY *key = nullptr);

    X509 *certificate_ = nullptr;
    EVP_PKEY *key_ = nullptr;
    std::string certificatePem_;
    std::string privateKeyPem_;
};

// A DER PKCS#12 blob. `leaf` may be null (then the blob holds only the
// authorities and no key).
std::vector<uint8_t> makePkcs12(const char *password, const TestCertificate *leaf,
                                const std::vector<const TestCertificate *> &authorities);

// A fresh directory under the temporary folder, removed with its contents.
class ScopedTempDir {
public:
    ScopedTempDir();
    // Under `parent` instead; path() is empty when none could be made there.
    explicit ScopedTempDir(const std::string &parent);
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir &) = delete;
    ScopedTempDir &operator=(const ScopedTempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes text to a file (replacing it); false on failure.
bool writeTextFile(const std::string &path, const std::string &text);
// The whole file as bytes (empty when unreadable).
std::vector<uint8_t> readBinaryFile(const std::string &path);
bool writeBinaryFile(const std::string &path, const std::vector<uint8_t> &bytes);
