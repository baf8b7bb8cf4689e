/*
 * Signs data with SHA-256 and a private key through one OpenSSL digest context. Both init forms
 * end up holding their own certificate and key, then meet in startSignature, which binds the key
 * to the context. update feeds that context, and finish turns it into raw bytes and a hex text.
 * The members describe one signature at a time, and reset releases the OpenSSL objects and the
 * bytes before another starts.
 */
#include "shared/signer.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "foundation/utils_encoding.h"
#include "shared/crypto_keys.h"
#include "shared/signing_identity.h"

namespace Crypto {

Signer::Signer() = default;

Signer::~Signer() {
    reset();
    certificatePem_.clear();
    signatureHex_.clear();
}

bool Signer::init(const char *certificateText, const char *privateKeyText) {
    std::string errorText;
    if (!loadCertificateAndKey(certificateText, privateKeyText, &certificate_, nullptr, &privateKey_, errorText)) {
        return false;
    }
    // The reference is resolved in place, so the member, not the caller's text, ends up holding
    // the resolved certificate.
    certificatePem_ = certificateText;
    resolveCertificateReference(certificatePem_);
    return startSignature();
}

bool Signer::init(const SigningIdentity &identity) {
    // reset frees both pointers, so each needs a reference of this signer's own; otherwise it
    // would drop the identity's.
    X509_up_ref(identity.certificate());
    certificate_ = identity.certificate();
    EVP_PKEY_up_ref(identity.privateKey());
    privateKey_ = identity.privateKey();
    certificatePem_ = identity.certificatePem();
    return startSignature();
}

bool Signer::startSignature() {
    if (privateKey_ == nullptr) {
        return false;
    }
    digestContext_ = EVP_MD_CTX_new();
    if (digestContext_ == nullptr) {
        return false;
    }
    digest_ = EVP_get_digestbyname("SHA256");
    if (digest_ == nullptr) {
        return false;
    }
    return EVP_DigestInit_ex(digestContext_, digest_, nullptr) == 1 &&
           EVP_DigestSignInit(digestContext_, nullptr, digest_, nullptr, privateKey_) == 1;
}

bool Signer::update(const void *data, size_t length) {
    if (digestContext_ == nullptr || (data == nullptr && length != 0)) {
        return false;
    }
    return length == 0 || EVP_DigestSignUpdate(digestContext_, data, length) == 1;
}

bool Signer::finish() {
    if (digestContext_ == nullptr) {
        return false;
    }
    // Without a buffer, OpenSSL only reports the largest size the signature can take. The second
    // call writes it and sets size to the real length, which for an ECDSA key may be a few bytes
    // less.
    size_t size = 0;
    if (EVP_DigestSignFinal(digestContext_, nullptr, &size) != 1 || size == 0) {
        return false;
    }
    delete[] signatureBytes_;
    signatureBytes_ = new unsigned char[size];
    // The length stays 0 until the bytes are written, so a failed signing cannot pair the new
    // buffer with an old length.
    signatureLength_ = 0;
    if (EVP_DigestSignFinal(digestContext_, signatureBytes_, &size) != 1) {
        return false;
    }
    signatureLength_ = size;
    signatureHex_ = Utils::binaryToHex(signatureBytes_, size);
    return true;
}

void Signer::reset() {
    freeKey(privateKey_);
    privateKey_ = nullptr;
    freeX509(certificate_);
    certificate_ = nullptr;
    EVP_MD_CTX_free(digestContext_);
    digestContext_ = nullptr;
    digest_ = nullptr;
    delete[] signatureBytes_;
    signatureBytes_ = nullptr;
    signatureLength_ = 0;
}

}  // namespace Crypto
