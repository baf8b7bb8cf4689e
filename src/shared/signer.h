#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/crypto_types.h"

namespace Crypto {

class SigningIdentity;

// SHA-256 signature with the private key that belongs to a certificate:
// init, update..., finish, then read the signature. reset (or destruction)
// before init again. One thread at a time. Failures give false without a log
// line; the caller reports them.
class Signer {
public:
    Signer();
    virtual ~Signer();
    Signer(const Signer &) = delete;
    Signer &operator=(const Signer &) = delete;

    // Texts may be PEM or references (see crypto_keys.h). A failure part-way
    // keeps what was made until reset.
    bool init(const char *certificateText, const char *privateKeyText);
    // The same with an identity decoded already (HeldSigningIdentity): no
    // text is read or decoded; the signer takes references of its own on
    // the certificate and key, so the identity may go meanwhile.
    bool init(const SigningIdentity &identity);
    bool update(const void *data, size_t length);
    bool finish();

    // The certificate text given to init with its reference resolved.
    const std::string &getCertificatePem() const { return certificatePem_; }
    // Upper-case hexadecimal text of the last signature.
    const std::string &getSignatureHex() const { return signatureHex_; }
    const unsigned char *signatureBytes() const { return signatureBytes_; }
    uint64_t signatureLength() const { return signatureLength_; }

    // Frees key, certificate, context and signature; the texts stay.
    void reset();

private:
    // The signature's context with the key held; false when it cannot start.
    bool startSignature();

    X509 *certificate_ = nullptr;
    EVP_PKEY *privateKey_ = nullptr;
    EVP_MD_CTX *digestContext_ = nullptr;
    const EVP_MD *digest_ = nullptr;
    unsigned char *signatureBytes_ = nullptr;
    uint64_t signatureLength_ = 0;
    std::string certificatePem_;
    std::string signatureHex_;
};

}  // namespace Crypto
