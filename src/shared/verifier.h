#pragma once

#include <cstddef>

#include "shared/crypto_types.h"

namespace Crypto {

// Checks a SHA-256 signature against the public key of a certificate: init,
// update..., finish. reset (or destruction) before init again. One thread at
// a time; failures give false without a log line.
class Verifier {
public:
    Verifier();
    virtual ~Verifier();
    Verifier(const Verifier &) = delete;
    Verifier &operator=(const Verifier &) = delete;

    // The text may be PEM or a reference (see crypto_keys.h).
    bool init(const char *certificateText);
    // False when not initialised.
    bool update(const void *data, size_t length);
    // True only for a valid signature; false when not initialised.
    bool finish(const unsigned char *signature, size_t signatureLength);

    void reset();

private:
    X509 *certificate_ = nullptr;
    EVP_PKEY *publicKey_ = nullptr;
    EVP_MD_CTX *digestContext_ = nullptr;
    const EVP_MD *digest_ = nullptr;
};

}  // namespace Crypto
