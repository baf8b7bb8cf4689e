/*
 * Checks a signature by hashing the data in an OpenSSL context bound to the certificate's public
 * key. init loads the key and opens the context, update feeds it, and finish compares the result
 * with the signature. A null context marks the object as not ready, which update and finish test
 * first.
 */
#include "shared/verifier.h"

#include <openssl/evp.h>

#include <string>

#include "shared/crypto_keys.h"

namespace Crypto {

Verifier::Verifier() = default;

Verifier::~Verifier() { reset(); }

bool Verifier::init(const char *certificateText) {
    std::string errorText;
    if (!loadCertificateAndKey(certificateText, nullptr, &certificate_, &publicKey_, nullptr, errorText)) {
        return false;
    }
    digestContext_ = EVP_MD_CTX_new();
    if (digestContext_ == nullptr) {
        return false;
    }
    digest_ = EVP_get_digestbyname("SHA256");
    if (digest_ == nullptr ||
        EVP_DigestVerifyInit(digestContext_, nullptr, digest_, nullptr, publicKey_) != 1) {
        // Not usable: update and finish must keep answering false.
        EVP_MD_CTX_free(digestContext_);
        digestContext_ = nullptr;
        return false;
    }
    return true;
}

bool Verifier::update(const void *data, size_t length) {
    if (digestContext_ == nullptr || (data == nullptr && length != 0)) {
        return false;
    }
    // An empty piece succeeds without reaching OpenSSL, so a null pointer with length 0 is
    // accepted.
    return length == 0 || EVP_DigestVerifyUpdate(digestContext_, data, length) == 1;
}

bool Verifier::finish(const unsigned char *signature, size_t signatureLength) {
    if (digestContext_ == nullptr || signature == nullptr) {
        return false;
    }
    // OpenSSL answers 0 for a mismatch and may answer a negative value for other errors, so only
    // an exact 1 counts as valid.
    return EVP_DigestVerifyFinal(digestContext_, signature, signatureLength) == 1;
}

void Verifier::reset() {
    freeKey(publicKey_);
    publicKey_ = nullptr;
    freeX509(certificate_);
    certificate_ = nullptr;
    EVP_MD_CTX_free(digestContext_);
    digestContext_ = nullptr;
    digest_ = nullptr;
}

}  // namespace Crypto
