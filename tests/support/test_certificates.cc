/*
 * Builds throwaway X.509 certificates with OpenSSL, packs them into PKCS#12 blobs, and handles the
 * temporary directories and files that go with them. The factories differ only in the issuer and
 * key they hand to one builder, which fills in the fields, signs last and then caches both PEM
 * texts. Each certificate object owns one reference to its certificate and one to its key, and
 * moves transfer them. A failed OpenSSL step that is checked becomes an exception.
 */
#include "support/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// Copies the text out, because the pointer from BIO_get_mem_data refers to the BIO's own buffer
// and dies with BIO_free.
std::string bioText(BIO *bio) {
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

void require(bool ok, const char *what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

// The context supplies the certificates that "hash" and "keyid" values are computed from, so the
// subject's public key must be set before this is called for them.
void addExtension(X509 *certificate, X509 *issuer, int nid, const char *value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

}  // namespace

TestCertificate TestCertificate::selfSigned(const CertificateOptions &options) { return make(options, nullptr); }

TestCertificate TestCertificate::selfSignedWithKeyOf(const TestCertificate &holder, const CertificateOptions &options) {
    return make(options, nullptr, holder.key_);
}

TestCertificate TestCertificate::signedBy(const TestCertificate &issuer, const CertificateOptions &options) {
    return make(options, &issuer);
}

// A null issuer means self-signed. The result is held in a local object from the start, so when a
// check throws, its destructor frees what was already made.
TestCertificate TestCertificate::make(const CertificateOptions &options, const TestCertificate *issuer,
                                      EVP_PKEY *key) {
    TestCertificate made;
    // Both objects will free the key in their destructors, so the shared one needs a reference of
    // its own.
    if (key != nullptr && EVP_PKEY_up_ref(key) == 1) {
        made.key_ = key;
    } else {
        made.key_ = EVP_EC_gen("P-256");
    }
    require(made.key_ != nullptr, "key");
    made.certificate_ = X509_new();
    X509 *cert = made.certificate_;
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    require(X509_set_version(cert, 2) == 1, "version");
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), options.serial);
    // Both times are offsets from now. The defaults, -3600 and 2592000, give a certificate valid
    // from an hour ago until 30 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(options.notBeforeOffsetSecs));
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(options.notAfterOffsetSecs));
    X509_NAME *name = X509_get_subject_name(cert);
    for (const auto &[field, value] : options.subject) {
        // The first -1 takes the length from the terminated string, the second appends, and 0
        // starts a new name component, so the entries keep the order of the options.
        require(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char *>(value.c_str()), -1, -1, 0) == 1,
                "name entry");
    }
    // Without an issuer the certificate acts as its own, which is why the subject name has to be
    // complete before it is copied as the issuer name.
    X509 *issuerCert = issuer != nullptr ? issuer->certificate_ : cert;
    EVP_PKEY *signingKey = issuer != nullptr ? issuer->key_ : made.key_;
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    X509_set_pubkey(cert, made.key_);
    addExtension(cert, issuerCert, NID_basic_constraints, options.isCa ? "critical,CA:TRUE" : "CA:FALSE");
    addExtension(cert, issuerCert, NID_key_usage,
                 options.isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) {
        // "always" makes the extension fail if the issuer has no subject key identifier; issuers
        // built here carry one from the step above.
        addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
    }
    std::string altNames;
    for (const std::string &dns : options.dnsNames) {
        altNames += (altNames.empty() ? "DNS:" : ",DNS:") + dns;
    }
    for (const std::string &ip : options.ipAddresses) {
        altNames += (altNames.empty() ? "IP:" : ",IP:") + ip;
    }
    if (!altNames.empty()) {
        addExtension(cert, issuerCert, NID_subject_alt_name, altNames.c_str());
    }
    // The signature covers the fields and extensions, so it comes after all of them. X509_sign
    // returns the signature's size, hence the test for more than 0.
    require(X509_sign(cert, signingKey, EVP_sha256()) > 0, "sign");

    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    made.certificatePem_ = bioText(bio);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, made.key_, nullptr, nullptr, 0, nullptr, nullptr);
    made.privateKeyPem_ = bioText(bio);
    BIO_free(bio);
    return made;
}

// The source is left with null pointers, which the OpenSSL free functions accept, so its
// destructor releases nothing.
TestCertificate::TestCertificate(TestCertificate &&other) noexcept
    : certificate_(std::exchange(other.certificate_, nullptr)),
      key_(std::exchange(other.key_, nullptr)),
      certificatePem_(std::move(other.certificatePem_)),
      privateKeyPem_(std::move(other.privateKeyPem_)) {}

TestCertificate &TestCertificate::operator=(TestCertificate &&other) noexcept {
    // Without this check a self-move would free the certificate and key and then keep pointing at
    // them.
    if (this != &other) {
        X509_free(certificate_);
        EVP_PKEY_free(key_);
        certificate_ = std::exchange(other.certificate_, nullptr);
        key_ = std::exchange(other.key_, nullptr);
        certificatePem_ = std::move(other.certificatePem_);
        privateKeyPem_ = std::move(other.privateKeyPem_);
    }
    return *this;
}

TestCertificate::~TestCertificate() {
    X509_free(certificate_);
    EVP_PKEY_free(key_);
}

std::vector<uint8_t> makePkcs12(const char *password, const TestCertificate *leaf,
                                const std::vector<const TestCertificate *> &authorities) {
    STACK_OF(X509) *stack = sk_X509_new_null();
    for (const TestCertificate *authority : authorities) {
        // The stack borrows the pointers without taking references, so it is later released with
        // sk_X509_free, which leaves the certificates themselves alone.
        sk_X509_push(stack, authority->certificate());
    }
    // The zeros select the library's default algorithms and iteration counts.
    PKCS12 *pkcs12 = PKCS12_create(password, "test", leaf != nullptr ? leaf->key() : nullptr,
                                   leaf != nullptr ? leaf->certificate() : nullptr, stack, 0, 0, 0, 0, 0);
    sk_X509_free(stack);
    require(pkcs12 != nullptr, "PKCS12_create");
    // Starting from null makes i2d_PKCS12 allocate the buffer, which must go back through
    // OPENSSL_free once copied.
    unsigned char *der = nullptr;
    const int length = i2d_PKCS12(pkcs12, &der);
    PKCS12_free(pkcs12);
    require(length > 0, "i2d_PKCS12");
    std::vector<uint8_t> blob(der, der + length);
    OPENSSL_free(der);
    return blob;
}

ScopedTempDir::ScopedTempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string that then holds
    // the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrix-test-XXXXXX").string();
    require(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
}

ScopedTempDir::ScopedTempDir(const std::string &parent) {
    std::string pattern = parent + "/tavrix-test-XXXXXX";
    // Failure does not throw here, unlike in the default constructor.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // Restores the owner's access first, so that a directory a test made read-only can still be
    // emptied. The error code keeps both calls from throwing filesystem errors out of the
    // destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
}

bool writeTextFile(const std::string &path, const std::string &text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file);
}

std::vector<uint8_t> readBinaryFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    // Stream buffer iterators read raw characters without skipping whitespace; an unopened file
    // yields an empty range.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool writeBinaryFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}
