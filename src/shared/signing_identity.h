#pragma once

#include <string>

#include "shared/crypto_types.h"

namespace Crypto {

// A certificate and the private key that signs for it, decoded once and
// never changed after: every signature made with them shares them, on any
// thread, each signature with its own context (OpenSSL allows concurrent
// signing with one key through separate contexts).
class SigningIdentity {
public:
    // Takes a reference of its own on each (neither may be null).
    SigningIdentity(X509 *certificate, EVP_PKEY *privateKey, std::string certificatePem);
    ~SigningIdentity();
    SigningIdentity(const SigningIdentity &) = delete;
    SigningIdentity &operator=(const SigningIdentity &) = delete;

    X509 *certificate() const { return certificate_; }
    EVP_PKEY *privateKey() const { return privateKey_; }
    // The certificate text with its reference resolved and its line ends
    // normalised: the text a signature carries beside it.
    const std::string &certificatePem() const { return certificatePem_; }

private:
    X509 *certificate_;
    EVP_PKEY *privateKey_;
    std::string certificatePem_;
};

}  // namespace Crypto
